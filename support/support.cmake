qbl_add_module(support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text.cpp ${CMAKE_CURRENT_LIST_DIR}/xml.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json.cpp ${CMAKE_CURRENT_LIST_DIR}/regex.cpp
  DEPS qbl::xml2 nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_DEPS qbl::pcre2)
qbl_add_test(support SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/xml_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/regex_test.cpp
  DEPS support)
qbl_add_fuzzer(xml_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/xml_fuzz.cpp DEPS support)
