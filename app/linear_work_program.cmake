qbl_add_test(linear_work_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/linear_work_program_test.cpp
  DEPS support zipfile qbl::zip nlohmann_json::nlohmann_json ZLIB::ZLIB TIMEOUT 900)
add_dependencies(test_linear_work_program Quorbel)
