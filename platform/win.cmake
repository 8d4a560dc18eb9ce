qbl_add_module(win
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/win/win.cpp ${CMAKE_CURRENT_LIST_DIR}/win/desktop.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win/hotkey.cpp
  DEPS support)
qbl_add_test(win SOURCES ${CMAKE_CURRENT_LIST_DIR}/win/tests/win_test.cpp DEPS win)
