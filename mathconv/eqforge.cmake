qbl_add_module(eqforge
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/eqforge.cpp
  DEPS support qbl::xml2)
qbl_add_test(eqforge SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/eqforge_test.cpp DEPS eqforge)
qbl_add_fuzzer(mathml_to_omml SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/eqforge_fuzz.cpp DEPS eqforge)
