qbl_add_module(userfaults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/userfaults.cpp
  DEPS support nlohmann_json::nlohmann_json)
