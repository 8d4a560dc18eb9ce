qbl_add_module(support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text.cpp ${CMAKE_CURRENT_LIST_DIR}/xml.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json.cpp ${CMAKE_CURRENT_LIST_DIR}/regex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/numbers.cpp ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url.cpp ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread.cpp ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  DEPS qbl::xml2 nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_DEPS qbl::pcre2)
qbl_add_test(support SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/xml_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/regex_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/numbers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/base64_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/url_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/clock_thread_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/process_test.cpp
  DEPS support)
qbl_add_fuzzer(xml_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/xml_fuzz.cpp DEPS support)
