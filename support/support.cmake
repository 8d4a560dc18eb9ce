qbl_add_module(support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text.cpp ${CMAKE_CURRENT_LIST_DIR}/xml.cpp
  DEPS qbl::xml2 Threads::Threads)
qbl_add_test(support SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/xml_test.cpp
  DEPS support)
qbl_add_fuzzer(xml_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/xml_fuzz.cpp DEPS support)
