qbl_add_test(hostile_parts_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hostile_parts_program_test.cpp
  DEPS support zipfile qbl::zip ZLIB::ZLIB nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_hostile_parts_program Quorbel)
