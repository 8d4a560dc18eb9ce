qbl_add_test(startup_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/startup_program_test.cpp
  DEPS zipfile support qbl::httplib ZLIB::ZLIB)
add_dependencies(test_startup_program Quorbel adb_stub)
