qbl_add_module(traysim SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray/traysim.cpp DEPS support)
