# libcurl is opened on first use (support/http.cpp), so the program does not load it, and
# what it pulls in, at start; only its headers and its run-time name are taken here.
get_filename_component(_qbl_curl_real "${CURL_LIBRARIES}" REALPATH)
string(REGEX MATCH "libcurl[^/]*\\.so\\.[0-9]+" QBL_CURL_SONAME "${_qbl_curl_real}")
if(NOT QBL_CURL_SONAME)
  set(QBL_CURL_SONAME libcurl.so.4)
endif()
qbl_add_module(http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http.cpp
  DEPS support nlohmann_json::nlohmann_json
  PRIVATE_DEPS safewrite ${CMAKE_DL_LIBS})
target_include_directories(http PRIVATE ${CURL_INCLUDE_DIRS})
target_compile_definitions(http PRIVATE QBL_CURL_SONAME="${QBL_CURL_SONAME}")
qbl_add_test(http SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/http_test.cpp
  DEPS http qbl::httplib ZLIB::ZLIB)
