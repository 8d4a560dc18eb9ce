qbl_add_module(sharedpoll SOURCES ${CMAKE_CURRENT_LIST_DIR}/sharedpoll.cpp
  DEPS nlohmann_json::nlohmann_json)
qbl_add_test(sharedpoll SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sharedpoll_test.cpp
  DEPS sharedpoll)
