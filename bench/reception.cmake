qbl_add_bench(reception SOURCES ${CMAKE_CURRENT_LIST_DIR}/reception_bench.cpp
  DEPS nlohmann_json::nlohmann_json ZLIB::ZLIB support qbl::zip)
add_library(qbl_nomallopt SHARED ${CMAKE_CURRENT_LIST_DIR}/nomallopt.c)
target_compile_definitions(bench_reception PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}"
  QBL_NOMALLOPT="$<TARGET_FILE:qbl_nomallopt>")
add_dependencies(bench_reception Quorbel qbl_nomallopt)
