qbl_add_module(shotplace
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shotplace.cpp
  DEPS slotplan com nlohmann_json::nlohmann_json
  PRIVATE_DEPS slidestate docpaste anchorfind userfaults logsetup support)
qbl_add_test(shotplace SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/shotplace_test.cpp
  ${PROJECT_SOURCE_DIR}/platform/officesim/tests/check_rereads.cpp
  DEPS shotplace slidestate slidepaste docpaste anchorfind officesim officesim_ppt converter
    userfaults com win qbl_paths logsetup support qbl::zip TIMEOUT 300)
