qbl_add_module(tunnelpeer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tunnelpeer.cpp
  DEPS support PRIVATE_DEPS config logsetup userfaults http)
qbl_add_test(tunnelpeer SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tunnelpeer_address_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/tunnelpeer_relay_test.cpp
  DEPS tunnelpeer config logsetup qbl_paths http qbl::httplib support)
add_dependencies(test_tunnelpeer relay_stub)
qbl_add_fuzzer(relay_address SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/relay_address_fuzz.cpp
  DEPS tunnelpeer)
