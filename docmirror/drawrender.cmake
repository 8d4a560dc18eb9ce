qbl_add_module(drawrender
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drawrender.cpp ${CMAKE_CURRENT_LIST_DIR}/drawraster.cpp
  DEPS support
  PRIVATE_DEPS logsetup fontface qbl::cairo qbl::png)
qbl_add_test(drawrender SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/drawrender_parse_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/drawrender_raster_test.cpp
  DEPS drawrender qbl::cairo)
# The readers are built into the target so the sanitizers and coverage see them.
qbl_add_fuzzer(drawrender_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/drawrender_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drawrender.cpp
  DEPS support logsetup)
