qbl_add_bench(growth_loops SOURCES ${CMAKE_CURRENT_LIST_DIR}/growth_loops_bench.cpp
  DEPS support zipfile qbl::zip ZLIB::ZLIB nlohmann_json::nlohmann_json)
target_compile_definitions(bench_growth_loops PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_growth_loops Quorbel)
