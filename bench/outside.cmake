qbl_add_bench(outside SOURCES ${CMAKE_CURRENT_LIST_DIR}/outside_bench.cpp
  DEPS http support qbl::opencv_codecs OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
target_compile_definitions(bench_outside PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_outside Quorbel maker_service chat_service relay_stub)
