qbl_add_bench(growth_pictures SOURCES ${CMAKE_CURRENT_LIST_DIR}/growth_pictures_bench.cpp
  DEPS http zipfile support ZLIB::ZLIB nlohmann_json::nlohmann_json)
target_compile_definitions(bench_growth_pictures PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(bench_growth_pictures Quorbel chat_service)
