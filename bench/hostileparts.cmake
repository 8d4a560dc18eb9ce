qbl_add_bench(hostileparts SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostileparts_bench.cpp
  DEPS support zipfile ZLIB::ZLIB nlohmann_json::nlohmann_json)
target_compile_definitions(bench_hostileparts PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_hostileparts Quorbel)
