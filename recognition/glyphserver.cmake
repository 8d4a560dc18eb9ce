qbl_add_module(glyphserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/glyphserver.cpp
  DEPS support qbl::opencv nlohmann_json::nlohmann_json
  PRIVATE_DEPS logsetup userfaults qbl_paths http ocrtidy recognizer imagecodec safewrite formulalog
    Threads::Threads
    ${CMAKE_DL_LIBS})
qbl_add_test(glyphserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/glyphserver_test.cpp
  DEPS glyphserver logsetup qbl_paths)
qbl_add_test(local_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/local_engine_test.cpp
  DEPS glyphserver recognizer userfaults logsetup qbl_paths http qbl::opencv_codecs)
add_dependencies(test_local_engine llama_stub)
