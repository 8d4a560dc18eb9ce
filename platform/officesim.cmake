qbl_add_module(officesim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/officesim/suite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/officesim/writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/officesim/writer_automation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/officesim/writer_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/officesim/writer_model_edit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/officesim/treeedits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/officesim/writer_paint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/officesim/keptxml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/officesim/packageread.cpp
  DEPS com win support zipfile
  PRIVATE_DEPS qbl_paths qbl::xml2 logsetup gdi imagecodec nlohmann_json::nlohmann_json safewrite)
qbl_add_test(officesim SOURCES ${CMAKE_CURRENT_LIST_DIR}/officesim/tests/writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/officesim/tests/check_rereads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/officesim/tests/keepfiles_test.cpp
  DEPS officesim zipfile qbl::xml2)
