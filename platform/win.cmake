qbl_add_module(win
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/win/win.cpp ${CMAKE_CURRENT_LIST_DIR}/win/desktop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win/named.cpp ${CMAKE_CURRENT_LIST_DIR}/win/metrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win/hotkey.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win/screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win/clipopen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win/msgbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/win/shell.cpp
  DEPS support qbl_paths
  PRIVATE_DEPS logsetup safewrite)
qbl_add_test(win SOURCES ${CMAKE_CURRENT_LIST_DIR}/win/tests/win_test.cpp DEPS win logsetup)
qbl_add_test(win_named SOURCES ${CMAKE_CURRENT_LIST_DIR}/win/tests/named_test.cpp DEPS win)
