qbl_add_test(bounded_work_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/bounded_work_program_test.cpp
  DEPS support zipfile qbl::opencv_codecs nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_bounded_work_program Quorbel llama_stub powershell_stub)
