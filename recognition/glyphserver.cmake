qbl_add_module(glyphserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/glyphserver.cpp
  DEPS support
  PRIVATE_DEPS logsetup qbl_paths Threads::Threads ${CMAKE_DL_LIBS})
qbl_add_test(glyphserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/glyphserver_test.cpp
  DEPS glyphserver logsetup qbl_paths)
