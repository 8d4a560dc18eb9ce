qbl_add_test(heldfiles_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/heldfiles_program_test.cpp
  DEPS support zipfile qbl::zip nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_heldfiles_program Quorbel)
