qbl_add_test(hostile_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hostile_program_test.cpp
  DEPS nlohmann_json::nlohmann_json ZLIB::ZLIB)
add_dependencies(test_hostile_program Quorbel)
