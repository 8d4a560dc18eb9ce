qbl_add_test(officefiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/officefiles_e2e_test.cpp
  DEPS support zipfile qbl::xml2 qbl::cairo nlohmann_json::nlohmann_json TIMEOUT 600)
add_dependencies(test_officefiles Quorbel)
