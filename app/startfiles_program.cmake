qbl_add_test(startfiles_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/startfiles_program_test.cpp
  DEPS http zipfile support nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_startfiles_program Quorbel)
