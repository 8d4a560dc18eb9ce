qbl_add_module(snipper SOURCES ${CMAKE_CURRENT_LIST_DIR}/snipper.cpp
  DEPS support win
  PRIVATE_DEPS qbl::tk)
qbl_add_test(snipper SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/snipper_test.cpp
  DEPS snipper win)
