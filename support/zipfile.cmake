qbl_add_module(zipfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/zipfile.cpp
  DEPS support PRIVATE_DEPS safewrite qbl::zip ZLIB::ZLIB)
qbl_add_test(zipfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zipfile_test.cpp
  DEPS zipfile ZLIB::ZLIB)
