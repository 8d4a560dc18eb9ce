qbl_add_bench(history SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_bench.cpp
  DEPS qbl::httplib nlohmann_json::nlohmann_json)
target_compile_definitions(bench_history PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_history Quorbel)
