qbl_add_module(logsetup SOURCES ${CMAKE_CURRENT_LIST_DIR}/logsetup.cpp DEPS support
  PRIVATE_DEPS safewrite)
qbl_add_executable(logsetup_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/logsetup_probe.cpp
  DEPS logsetup util)
qbl_add_test(logsetup SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/logsetup_test.cpp DEPS logsetup)
add_dependencies(test_logsetup logsetup_probe)
qbl_add_fuzzer(redact SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/redact_fuzz.cpp DEPS logsetup support)
