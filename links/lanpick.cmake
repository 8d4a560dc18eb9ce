qbl_add_module(lanpick SOURCES ${CMAKE_CURRENT_LIST_DIR}/lanpick.cpp
  DEPS support PRIVATE_DEPS logsetup)
qbl_add_executable(lanpick_diag SOURCES ${CMAKE_CURRENT_LIST_DIR}/lanpick_diag.cpp
  DEPS lanpick logsetup)
qbl_add_test(lanpick SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/lanpick_test.cpp
  DEPS lanpick logsetup)
