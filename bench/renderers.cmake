qbl_add_bench(renderers SOURCES ${CMAKE_CURRENT_LIST_DIR}/renderers_bench.cpp
  DEPS drawrender metafile)
