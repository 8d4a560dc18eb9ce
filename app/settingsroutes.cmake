qbl_add_module(settingsroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/settingsroutes.cpp
  DEPS httpapp
  PRIVATE_DEPS apiguard formularoutes config logsetup userfaults tunnelpeer recognizer
    releasewatch win qbl_paths support)
qbl_add_test(settingsroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/settingsroutes_test.cpp
  DEPS config logsetup weightpull glyphserver http support qbl::zip TIMEOUT 300)
add_dependencies(test_settingsroutes Quorbel chat_service file_server llama_stub powershell_stub)
