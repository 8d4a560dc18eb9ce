qbl_add_bench(flowreader SOURCES ${CMAKE_CURRENT_LIST_DIR}/flowreader_bench.cpp
  DEPS flowreader eqtotex support)
