qbl_add_executable(llama_stub SOURCES ${CMAKE_CURRENT_LIST_DIR}/llama_stub.cpp
  DEPS qbl::httplib Threads::Threads)
