qbl_add_module(shotplace
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shotplace.cpp
  DEPS slotplan com nlohmann_json::nlohmann_json
  PRIVATE_DEPS slidestate docpaste anchorfind userfaults logsetup support)
