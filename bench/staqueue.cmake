qbl_add_bench(staqueue SOURCES ${CMAKE_CURRENT_LIST_DIR}/staqueue_bench.cpp DEPS staqueue)
