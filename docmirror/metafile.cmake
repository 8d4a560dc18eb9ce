qbl_add_module(metafile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metafile.cpp
  DEPS support gdi
  PRIVATE_DEPS logsetup)
qbl_add_test(metafile SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/metafile_test.cpp
  DEPS metafile logsetup)
# The player's sources are built into the target so the sanitizers and coverage see them.
qbl_add_fuzzer(metafile_play SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/metafile_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/metafile.cpp ${PROJECT_SOURCE_DIR}/platform/gdi/gdi.cpp
  ${PROJECT_SOURCE_DIR}/platform/gdi/metaplay.cpp ${PROJECT_SOURCE_DIR}/platform/gdi/winpaint.cpp
  DEPS support win logsetup qbl::cairo qbl::freetype qbl::opencv)
# The same target mutating the real pictures.
if(NOT QBL_FUZZ)
  add_test(NAME fuzz_metafile_play_fixtures
    COMMAND fuzz_metafile_play --runs=2000 ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures)
  set_tests_properties(fuzz_metafile_play_fixtures PROPERTIES TIMEOUT 300)
endif()
