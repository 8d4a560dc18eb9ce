qbl_add_bench(startdocs SOURCES ${CMAKE_CURRENT_LIST_DIR}/startdocs_bench.cpp
  DEPS support zipfile ZLIB::ZLIB qbl::httplib nlohmann_json::nlohmann_json)
target_compile_definitions(bench_startdocs PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}"
  QBL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(bench_startdocs Quorbel)
