qbl_add_module(historyroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/historyroutes.cpp
  DEPS httpapp formulalog PRIVATE_DEPS apiguard userfaults support)
qbl_add_test(historyroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/historyroutes_test.cpp
  DEPS historyroutes apiguard httpapp formulalog support)
