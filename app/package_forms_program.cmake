qbl_add_test(package_forms_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/package_forms_program_test.cpp
  DEPS support zipfile qbl::zip nlohmann_json::nlohmann_json TIMEOUT 600)
add_dependencies(test_package_forms_program Quorbel)
