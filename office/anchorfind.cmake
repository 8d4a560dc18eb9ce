qbl_add_module(anchorfind SOURCES ${CMAKE_CURRENT_LIST_DIR}/anchorfind.cpp
  DEPS docpaste com win support nlohmann_json::nlohmann_json
  PRIVATE_DEPS writerframes suiteprobe staqueue userfaults logsetup)
qbl_add_test(anchorfind SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/anchorfind_test.cpp
  ${PROJECT_SOURCE_DIR}/platform/officesim/tests/check_rereads.cpp
  DEPS anchorfind docpaste officesim writerframes userfaults support)
