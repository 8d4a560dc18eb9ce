qbl_add_module(formulalog SOURCES ${CMAKE_CURRENT_LIST_DIR}/formulalog.cpp
  DEPS support nlohmann_json::nlohmann_json PRIVATE_DEPS qbl_paths safewrite)
qbl_add_test(formulalog SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/formulalog_test.cpp
  DEPS formulalog support)
