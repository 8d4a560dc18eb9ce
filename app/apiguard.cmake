qbl_add_module(apiguard SOURCES ${CMAKE_CURRENT_LIST_DIR}/apiguard.cpp
  DEPS httpapp qbl::httplib nlohmann_json::nlohmann_json
  PRIVATE_DEPS config userfaults logsetup support)
qbl_add_test(apiguard SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/apiguard_test.cpp
  DEPS apiguard httpapp userfaults logsetup support)
