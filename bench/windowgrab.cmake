qbl_add_bench(windowgrab SOURCES ${CMAKE_CURRENT_LIST_DIR}/windowgrab_bench.cpp
  DEPS windowgrab officesim com win)
