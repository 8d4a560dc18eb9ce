qbl_add_bench(docmemory SOURCES ${CMAKE_CURRENT_LIST_DIR}/docmemory_bench.cpp
  DEPS support zipfile ZLIB::ZLIB nlohmann_json::nlohmann_json)
target_compile_definitions(bench_docmemory PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_docmemory Quorbel)
