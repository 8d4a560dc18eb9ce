qbl_add_bench(growth_slides SOURCES ${CMAKE_CURRENT_LIST_DIR}/growth_slides_bench.cpp
  DEPS support zipfile qbl::zip nlohmann_json::nlohmann_json)
target_compile_definitions(bench_growth_slides PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_growth_slides Quorbel)
