qbl_add_bench(untapped SOURCES ${CMAKE_CURRENT_LIST_DIR}/untapped_bench.cpp
  DEPS support qbl::zip nlohmann_json::nlohmann_json)
target_compile_definitions(bench_untapped PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_untapped Quorbel)
