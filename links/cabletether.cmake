qbl_add_module(cabletether SOURCES ${CMAKE_CURRENT_LIST_DIR}/cabletether.cpp
  DEPS support PRIVATE_DEPS logsetup qbl_paths)
qbl_add_executable(cabletether_diag SOURCES ${CMAKE_CURRENT_LIST_DIR}/cabletether_diag.cpp
  DEPS cabletether logsetup)
qbl_add_test(cabletether SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cabletether_test.cpp
  DEPS cabletether logsetup)
add_dependencies(test_cabletether adb_stub)
