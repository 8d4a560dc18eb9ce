qbl_add_test(package_text_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/package_text_program_test.cpp
  DEPS support zipfile qbl::zip ZLIB::ZLIB nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_package_text_program Quorbel)
