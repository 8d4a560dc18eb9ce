qbl_add_executable(file_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_server.cpp DEPS Threads::Threads)
