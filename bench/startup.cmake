qbl_add_bench(startup SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp
  DEPS appcore staqueue qbl::httplib)
target_compile_definitions(bench_startup PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_startup Quorbel)
