qbl_add_module(eqtotex SOURCES ${CMAKE_CURRENT_LIST_DIR}/eqtotex.cpp DEPS eqlift support)
qbl_add_test(eqtotex SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/eqtotex_test.cpp DEPS eqtotex)
qbl_add_fuzzer(eqtotex SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/eqtotex_fuzz.cpp DEPS eqtotex)
