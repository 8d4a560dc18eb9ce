set(QBL_TEX2MML_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tex2mml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex2mml_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex2mml_handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex2mml_macros.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex2mml_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex2mml_symbols.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex2mml_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tex2mml_text.cpp)
qbl_add_module(tex2mml
  SOURCES ${QBL_TEX2MML_SOURCES}
  DEPS support)
qbl_add_test(tex2mml SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/tex2mml_test.cpp
  DEPS tex2mml)
# The parser is compiled into the fuzz target itself so that libFuzzer sees its coverage.
qbl_add_fuzzer(tex2mml SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/tex2mml_fuzz.cpp ${QBL_TEX2MML_SOURCES}
  DEPS support)
qbl_add_test(katex_walk SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/katex_walk_test.cpp
  DEPS tex2mml)
