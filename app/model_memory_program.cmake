qbl_add_test(model_memory_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/model_memory_program_test.cpp
  DEPS support zipfile qbl::zip ZLIB::ZLIB nlohmann_json::nlohmann_json TIMEOUT 1800)
add_dependencies(test_model_memory_program Quorbel)
