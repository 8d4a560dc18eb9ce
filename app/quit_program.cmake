qbl_add_test(quit_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/quit_program_test.cpp
  DEPS support http OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json TIMEOUT 600)
add_dependencies(test_quit_program Quorbel file_server llama_stub relay_stub)
