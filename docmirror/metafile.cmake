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
  ${PROJECT_SOURCE_DIR}/platform/gdi/metaplay.cpp
  ${PROJECT_SOURCE_DIR}/platform/gdi/metaplay_records.cpp
  ${PROJECT_SOURCE_DIR}/platform/gdi/picturecache.cpp ${PROJECT_SOURCE_DIR}/platform/gdi/winpaint.cpp
  DEPS support win logsetup fontface imagecodec qbl::cairo qbl::opencv)
