qbl_add_module(pages SOURCES ${CMAKE_CURRENT_LIST_DIR}/pages.cpp
  DEPS httpapp lanpick nlohmann_json::nlohmann_json
  PRIVATE_DEPS apiguard config logsetup userfaults cabletether tunnelpeer qbl_paths qrpng support
    frontmost safewrite)
qbl_add_test(pages SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/pages_test.cpp
  DEPS pages apiguard httpapp config qbl_paths lanpick support)
