qbl_add_module(hotkeys SOURCES ${CMAKE_CURRENT_LIST_DIR}/hotkeys.cpp
  DEPS support
  PRIVATE_DEPS logsetup win kbhook)
qbl_add_test(hotkeys SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hotkeys_test.cpp
  DEPS hotkeys logsetup win kbhook)
