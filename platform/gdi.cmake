qbl_add_module(gdi
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gdi/gdi.cpp ${CMAKE_CURRENT_LIST_DIR}/gdi/metaplay.cpp
  DEPS support
  PRIVATE_DEPS qbl::cairo qbl::freetype)
