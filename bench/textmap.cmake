qbl_add_bench(textmap SOURCES ${CMAKE_CURRENT_LIST_DIR}/textmap_bench.cpp
  DEPS textmap anchorfind docpaste officesim com win qbl::zip)
