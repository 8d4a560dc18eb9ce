qbl_add_module(kbhook SOURCES ${CMAKE_CURRENT_LIST_DIR}/kbhook/kbhook.cpp DEPS support)
