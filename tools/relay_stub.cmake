qbl_add_executable(relay_stub SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_stub.cpp
  DEPS qbl::httplib nlohmann_json::nlohmann_json Threads::Threads ZLIB::ZLIB)
