qbl_add_bench(foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/foundation_bench.cpp DEPS logsetup config)
