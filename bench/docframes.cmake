qbl_add_bench(docframes SOURCES ${CMAKE_CURRENT_LIST_DIR}/docframes_bench.cpp
  DEPS support zipfile ZLIB::ZLIB nlohmann_json::nlohmann_json)
target_compile_definitions(bench_docframes PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_docframes Quorbel)
