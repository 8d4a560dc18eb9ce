qbl_add_module(gdi
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gdi/gdi.cpp ${CMAKE_CURRENT_LIST_DIR}/gdi/metaplay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gdi/metaplay_records.cpp
    ${CMAKE_CURRENT_LIST_DIR}/gdi/picturecache.cpp ${CMAKE_CURRENT_LIST_DIR}/gdi/winpaint.cpp
  DEPS support win
  PRIVATE_DEPS fontface imagecodec qbl::cairo qbl::opencv)
