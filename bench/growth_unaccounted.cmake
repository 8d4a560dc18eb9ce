qbl_add_bench(growth_unaccounted SOURCES ${CMAKE_CURRENT_LIST_DIR}/growth_unaccounted_bench.cpp
  DEPS support qbl::opencv_codecs nlohmann_json::nlohmann_json)
target_compile_definitions(bench_growth_unaccounted PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_growth_unaccounted Quorbel llama_stub)
