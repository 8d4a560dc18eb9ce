qbl_add_module(eqtotex SOURCES ${CMAKE_CURRENT_LIST_DIR}/eqtotex.cpp DEPS eqlift support)
qbl_add_test(eqtotex SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/eqtotex_test.cpp DEPS eqtotex)
# Both converters' sources are compiled into the target so that libFuzzer sees their coverage.
qbl_add_fuzzer(eqtotex SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/eqtotex_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/eqtotex.cpp ${CMAKE_CURRENT_LIST_DIR}/eqlift.cpp DEPS support
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_seeds/omml)
# The round trip needs the LaTeX-to-OMML converter and its formula corpus.
if(TARGET converter)
  qbl_add_test(eqroundtrip SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/roundtrip_test.cpp
    DEPS eqtotex converter)
endif()
