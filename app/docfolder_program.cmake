qbl_add_test(docfolder_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/docfolder_program_test.cpp
  DEPS support zipfile qbl::httplib ZLIB::ZLIB nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_docfolder_program Quorbel)
