qbl_add_module(slotplan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slotplan.cpp
  DEPS support nlohmann_json::nlohmann_json)
qbl_add_test(slotplan SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/slotplan_test.cpp DEPS slotplan)
