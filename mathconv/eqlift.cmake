qbl_add_module(eqlift SOURCES ${CMAKE_CURRENT_LIST_DIR}/eqlift.cpp DEPS support)
qbl_add_test(eqlift SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/eqlift_test.cpp DEPS eqlift)
