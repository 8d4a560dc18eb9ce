qbl_add_test(memoryaccount_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/memoryaccount_program_test.cpp
  DEPS http support ZLIB::ZLIB nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_memoryaccount_program Quorbel chat_service)
