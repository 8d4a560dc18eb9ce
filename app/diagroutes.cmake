qbl_add_module(diagroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/diagroutes.cpp
  DEPS httpapp support
  PRIVATE_DEPS settingsroutes statusroutes formularoutes config logsetup cabletether tunnelpeer
    suiteprobe win qbl_paths zipfile safewrite)
qbl_add_test(diagroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/diagroutes_test.cpp
  DEPS diagroutes config win support zipfile)
add_dependencies(test_diagroutes powershell_stub)
