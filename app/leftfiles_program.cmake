qbl_add_test(leftfiles_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/leftfiles_program_test.cpp
  DEPS support zipfile qbl::zip nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_leftfiles_program Quorbel)
