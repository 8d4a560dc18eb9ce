qbl_add_bench(shares SOURCES ${CMAKE_CURRENT_LIST_DIR}/shares_bench.cpp
  DEPS nlohmann_json::nlohmann_json ZLIB::ZLIB support qbl::zip)
target_compile_definitions(bench_shares PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_shares Quorbel)
