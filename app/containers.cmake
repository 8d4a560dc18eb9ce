qbl_add_test(containers SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/containers_e2e_test.cpp
  DEPS support zipfile nlohmann_json::nlohmann_json TIMEOUT 900)
add_dependencies(test_containers Quorbel)
