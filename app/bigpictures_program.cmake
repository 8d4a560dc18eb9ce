qbl_add_test(bigpictures_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/bigpictures_program_test.cpp
  DEPS http support ZLIB::ZLIB nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_bigpictures_program Quorbel chat_service)
