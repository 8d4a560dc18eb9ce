qbl_add_test(docpositions SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/docpositions_e2e_test.cpp
  DEPS http support zipfile ZLIB::ZLIB nlohmann_json::nlohmann_json TIMEOUT 300)
add_dependencies(test_docpositions Quorbel maker_service)
