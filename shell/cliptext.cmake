qbl_add_module(cliptext SOURCES ${CMAKE_CURRENT_LIST_DIR}/cliptext.cpp
  DEPS nlohmann_json::nlohmann_json PRIVATE_DEPS win)
