qbl_add_test(outside_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/outside_program_test.cpp
  DEPS http support config logsetup qbl::opencv_codecs OpenSSL::SSL OpenSSL::Crypto
    nlohmann_json::nlohmann_json TIMEOUT 300)
add_dependencies(test_outside_program Quorbel maker_service chat_service relay_stub)
