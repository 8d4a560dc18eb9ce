qbl_add_executable(maker_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/maker_service.cpp
  DEPS qbl::httplib nlohmann_json::nlohmann_json Threads::Threads ZLIB::ZLIB)
