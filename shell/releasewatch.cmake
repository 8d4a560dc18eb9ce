qbl_add_module(releasewatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/releasewatch.cpp
  DEPS support
  PRIVATE_DEPS config logsetup http hostedapi)
qbl_add_test(releasewatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/releasewatch_test.cpp
  DEPS releasewatch config logsetup qbl::httplib)
