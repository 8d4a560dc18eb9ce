qbl_add_module(tex2mml
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tex2mml.cpp
  DEPS support)
qbl_add_test(tex2mml SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/tex2mml_test.cpp
  DEPS tex2mml)
# The parser is compiled into the fuzz target itself so that libFuzzer sees its coverage.
qbl_add_fuzzer(tex2mml SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/tex2mml_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/tex2mml.cpp
  DEPS support)
qbl_add_test(katex_walk SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/katex_walk_test.cpp
  DEPS tex2mml)
