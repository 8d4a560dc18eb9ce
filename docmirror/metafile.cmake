qbl_add_module(metafile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metafile.cpp
  DEPS support gdi)
qbl_add_test(metafile SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/metafile_test.cpp
  DEPS metafile)
qbl_add_fuzzer(metafile_play SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/metafile_fuzz.cpp
  DEPS metafile)
