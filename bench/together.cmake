qbl_add_bench(together SOURCES ${CMAKE_CURRENT_LIST_DIR}/together_bench.cpp
  DEPS http support zipfile qbl::zip ZLIB::ZLIB nlohmann_json::nlohmann_json)
target_compile_definitions(bench_together PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_together Quorbel chat_service)
