qbl_add_module(frontmost
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frontmost.cpp
  DEPS support
  PRIVATE_DEPS suiteprobe win logsetup)
qbl_add_test(frontmost SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/frontmost_test.cpp
  DEPS frontmost win logsetup)
