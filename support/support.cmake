qbl_add_module(support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text.cpp ${CMAKE_CURRENT_LIST_DIR}/xml.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json.cpp ${CMAKE_CURRENT_LIST_DIR}/regex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/numbers.cpp ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url.cpp ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread.cpp ${CMAKE_CURRENT_LIST_DIR}/process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/errors.cpp ${CMAKE_CURRENT_LIST_DIR}/digest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ondemand.cpp ${CMAKE_CURRENT_LIST_DIR}/memaccount.cpp
    ${CMAKE_CURRENT_LIST_DIR}/xml_encoding.cpp
  DEPS qbl::xml2 nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_DEPS qbl::pcre2 OpenSSL::Crypto ${CMAKE_DL_LIBS})
qbl_add_test(support SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/text_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/xml_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/xml_encoding_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/json_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/regex_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/numbers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/base64_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/url_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/clock_thread_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/memaccount_test.cpp
  DEPS support)
qbl_add_fuzzer(xml_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/xml_fuzz.cpp DEPS support)
qbl_add_fuzzer(json_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/json_fuzz.cpp DEPS support)

qbl_add_module(qbl_paths SOURCES ${CMAKE_CURRENT_LIST_DIR}/qbl_paths.cpp DEPS support
  PRIVATE_DEPS safewrite)
target_compile_definitions(qbl_paths PRIVATE
  QBL_SOURCE_ROOT="${PROJECT_SOURCE_DIR}" QBL_BINARY_ROOT="${PROJECT_BINARY_DIR}")
qbl_add_module(safewrite SOURCES ${CMAKE_CURRENT_LIST_DIR}/safewrite.cpp DEPS support)
qbl_add_test(paths_files SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/qbl_paths_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/safewrite_test.cpp
  DEPS qbl_paths safewrite)

qbl_add_module(fontface SOURCES ${CMAKE_CURRENT_LIST_DIR}/fontface.cpp DEPS qbl::cairo
  PRIVATE_DEPS support qbl::freetype)
