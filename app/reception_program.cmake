qbl_add_test(reception_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/reception_program_test.cpp
  DEPS nlohmann_json::nlohmann_json ZLIB::ZLIB)
add_dependencies(test_reception_program Quorbel)
