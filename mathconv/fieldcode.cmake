qbl_add_module(fieldcode SOURCES ${CMAKE_CURRENT_LIST_DIR}/fieldcode.cpp DEPS support
  PRIVATE_DEPS logsetup)
qbl_add_test(fieldcode SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fieldcode_test.cpp
  DEPS fieldcode logsetup)
# The converter's own source is compiled into the target so that libFuzzer sees its coverage.
qbl_add_fuzzer(convert_field SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fieldcode_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fieldcode.cpp DEPS support logsetup)
