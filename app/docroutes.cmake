qbl_add_module(docroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/docroutes.cpp
  DEPS httpapp formularoutes formulalog nlohmann_json::nlohmann_json
  PRIVATE_DEPS sharedpoll apiguard textmap anchorfind docpaste staqueue converter userfaults logsetup
    recognizer com support)
qbl_add_test(docroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/docroutes_test.cpp
  DEPS docroutes support zipfile TIMEOUT 600)
add_dependencies(test_docroutes Quorbel)
qbl_add_test(docroutes_poll SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/docroutes_poll_test.cpp
  ${PROJECT_SOURCE_DIR}/platform/officesim/tests/check_rereads.cpp
  DEPS docroutes apiguard httpapp formulalog textmap anchorfind docpaste staqueue officesim com
    win support TIMEOUT 120)
