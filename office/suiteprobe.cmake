qbl_add_module(suiteprobe
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/suiteprobe.cpp
  DEPS win com support
  PRIVATE_DEPS logsetup userfaults)
qbl_add_test(suiteprobe SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/suiteprobe_test.cpp
  DEPS suiteprobe logsetup)
