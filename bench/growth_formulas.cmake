qbl_add_bench(growth_formulas SOURCES ${CMAKE_CURRENT_LIST_DIR}/growth_formulas_bench.cpp
  DEPS support zipfile qbl::zip nlohmann_json::nlohmann_json)
target_compile_definitions(bench_growth_formulas PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_growth_formulas Quorbel)
