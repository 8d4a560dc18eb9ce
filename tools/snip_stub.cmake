qbl_add_executable(snip_stub SOURCES ${CMAKE_CURRENT_LIST_DIR}/snip_stub.cpp)
