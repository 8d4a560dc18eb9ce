qbl_add_test(outside_inputs_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/outside_inputs_program_test.cpp
  DEPS weightpull http zipfile support qbl::opencv_codecs nlohmann_json::nlohmann_json TIMEOUT 600)
add_dependencies(test_outside_inputs_program Quorbel llama_stub powershell_stub file_server)
