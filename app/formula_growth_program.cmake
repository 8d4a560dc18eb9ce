qbl_add_test(formula_growth_program
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/formula_growth_program_test.cpp
  DEPS support zipfile qbl::zip nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_formula_growth_program Quorbel)
