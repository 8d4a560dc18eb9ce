qbl_add_module(weightpull SOURCES ${CMAKE_CURRENT_LIST_DIR}/weightpull.cpp
  DEPS support
  PRIVATE_DEPS http logsetup glyphserver safewrite OpenSSL::Crypto)
qbl_add_test(weightpull SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/weightpull_test.cpp
  DEPS weightpull http config logsetup OpenSSL::Crypto)
add_dependencies(test_weightpull file_server)
