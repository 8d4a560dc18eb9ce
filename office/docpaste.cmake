qbl_add_module(docpaste SOURCES ${CMAKE_CURRENT_LIST_DIR}/docpaste.cpp
  DEPS com userfaults staqueue
  PRIVATE_DEPS suiteprobe logsetup qbl_paths support zipfile qbl::xml2 OpenSSL::Crypto)
qbl_add_test(docpaste SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/docpaste_test.cpp
  ${PROJECT_SOURCE_DIR}/platform/officesim/tests/check_rereads.cpp
  DEPS docpaste officesim converter userfaults qbl_paths support TIMEOUT 400)
