qbl_add_module(textmap
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/textmap_state.cpp ${CMAKE_CURRENT_LIST_DIR}/textmap_layout.cpp
    ${CMAKE_CURRENT_LIST_DIR}/textmap_images.cpp ${CMAKE_CURRENT_LIST_DIR}/textmap_positions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/textmap_view.cpp ${CMAKE_CURRENT_LIST_DIR}/textmap_build.cpp
  DEPS com support nlohmann_json::nlohmann_json
  PRIVATE_DEPS flowreader eqtotex drawrender metafile anchorfind writerframes suiteprobe staqueue
    userfaults logsetup imagecodec qbl::opencv)
qbl_add_test(textmap SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/textmap_test.cpp
  ${PROJECT_SOURCE_DIR}/platform/officesim/tests/check_rereads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/textmap_pure_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/textmap_fields_test.cpp
  DEPS textmap flowreader anchorfind staqueue officesim com win userfaults logsetup support zipfile
  TIMEOUT 300)
