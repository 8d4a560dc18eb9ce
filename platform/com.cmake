qbl_add_module(com
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/com/com.cpp ${CMAKE_CURRENT_LIST_DIR}/com/sim.cpp
  DEPS win support)
qbl_add_test(com SOURCES ${CMAKE_CURRENT_LIST_DIR}/com/tests/com_test.cpp DEPS com)
