qbl_add_module(staqueue
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/staqueue.cpp
  DEPS support nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_DEPS com logsetup)
qbl_add_test(staqueue SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/staqueue_test.cpp
  DEPS staqueue com logsetup)
