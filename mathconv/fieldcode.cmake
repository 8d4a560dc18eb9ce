qbl_add_module(fieldcode SOURCES ${CMAKE_CURRENT_LIST_DIR}/fieldcode.cpp DEPS support)
qbl_add_test(fieldcode SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fieldcode_test.cpp DEPS fieldcode)
qbl_add_fuzzer(convert_field SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/fieldcode_fuzz.cpp
  DEPS fieldcode)
