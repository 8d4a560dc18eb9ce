qbl_add_module(windowgrab SOURCES ${CMAKE_CURRENT_LIST_DIR}/windowgrab.cpp
  DEPS win support PRIVATE_DEPS suiteprobe staqueue)
qbl_add_test(windowgrab SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/windowgrab_test.cpp
  DEPS windowgrab)
