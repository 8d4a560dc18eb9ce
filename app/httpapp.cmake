qbl_add_module(httpapp SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpapp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/httpserve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/httpshares.cpp
  ${CMAKE_CURRENT_LIST_DIR}/httpwire.cpp
  DEPS qbl::httplib logsetup nlohmann_json::nlohmann_json
  PRIVATE_DEPS userfaults support)
qbl_add_test(httpapp SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/httpapp_test.cpp
  DEPS httpapp userfaults logsetup)
