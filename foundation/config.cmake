qbl_add_module(config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  DEPS support
  PRIVATE_DEPS logsetup qbl_paths safewrite OpenSSL::Crypto)
qbl_add_test(config SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/config_test.cpp
  DEPS config logsetup)
qbl_add_fuzzer(config_load SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/config_load_fuzz.cpp DEPS config)
