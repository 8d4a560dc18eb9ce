qbl_add_executable(chat_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_service.cpp
  DEPS qbl::httplib nlohmann_json::nlohmann_json Threads::Threads ZLIB::ZLIB)
