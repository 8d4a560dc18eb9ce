qbl_add_bench(serverload SOURCES ${CMAKE_CURRENT_LIST_DIR}/serverload_bench.cpp
  DEPS qbl::httplib)
target_compile_definitions(bench_serverload PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_serverload Quorbel)
