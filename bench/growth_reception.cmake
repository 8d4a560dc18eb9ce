qbl_add_bench(growth_reception SOURCES ${CMAKE_CURRENT_LIST_DIR}/growth_reception_bench.cpp
  DEPS support nlohmann_json::nlohmann_json ZLIB::ZLIB)
target_compile_definitions(bench_growth_reception PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_growth_reception Quorbel)
