qbl_add_bench(docpoll SOURCES ${CMAKE_CURRENT_LIST_DIR}/docpoll_bench.cpp
  DEPS support zipfile qbl::zip nlohmann_json::nlohmann_json)
target_compile_definitions(bench_docpoll PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_docpoll Quorbel)
