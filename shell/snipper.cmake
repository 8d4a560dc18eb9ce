qbl_add_module(snipper SOURCES ${CMAKE_CURRENT_LIST_DIR}/snipper.cpp
  DEPS support win
  PRIVATE_DEPS qbl::tk)
find_package(X11 REQUIRED)
qbl_add_test(snipper SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/snipper_test.cpp
  DEPS snipper win X11::X11 X11::Xtst)
