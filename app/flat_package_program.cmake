qbl_add_test(flat_package_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/flat_package_program_test.cpp
  DEPS support zipfile qbl::zip ZLIB::ZLIB nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_flat_package_program Quorbel)
