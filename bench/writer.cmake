qbl_add_bench(writer SOURCES ${CMAKE_CURRENT_LIST_DIR}/writer_bench.cpp
  DEPS anchorfind docpaste officesim com win)
