qbl_add_module(userfaults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/userfaults.cpp
  DEPS support nlohmann_json::nlohmann_json
  PRIVATE_DEPS logsetup)
qbl_add_test(userfaults SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/userfaults_test.cpp
  DEPS userfaults logsetup)
