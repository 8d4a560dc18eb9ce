qbl_add_module(dpi SOURCES ${CMAKE_CURRENT_LIST_DIR}/dpi.cpp DEPS support PRIVATE_DEPS win)
qbl_add_test(dpi SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/dpi_test.cpp DEPS dpi win)
