qbl_add_module(drawrender
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drawrender.cpp
  DEPS support)
qbl_add_test(drawrender SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/drawrender_parse_test.cpp
  DEPS drawrender)
