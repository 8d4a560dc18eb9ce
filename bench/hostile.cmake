qbl_add_bench(hostile SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostile_bench.cpp
  DEPS ZLIB::ZLIB)
target_compile_definitions(bench_hostile PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_hostile Quorbel)
