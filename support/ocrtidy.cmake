qbl_add_module(ocrtidy SOURCES ${CMAKE_CURRENT_LIST_DIR}/ocrtidy.cpp
  DEPS support qbl::opencv)
qbl_add_test(ocrtidy SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ocrtidy_test.cpp DEPS ocrtidy)
