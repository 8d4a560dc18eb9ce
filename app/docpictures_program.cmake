qbl_add_test(docpictures_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/docpictures_program_test.cpp
  DEPS support zipfile ZLIB::ZLIB nlohmann_json::nlohmann_json qbl::opencv_codecs TIMEOUT 600)
add_dependencies(test_docpictures_program Quorbel)
