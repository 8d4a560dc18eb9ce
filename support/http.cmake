qbl_add_module(http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  DEPS support nlohmann_json::nlohmann_json
  PRIVATE_DEPS CURL::libcurl)
qbl_add_test(http SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_test.cpp
  DEPS http qbl::httplib)
