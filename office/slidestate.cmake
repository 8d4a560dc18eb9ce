qbl_add_module(slidestate
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slidestate.cpp ${CMAKE_CURRENT_LIST_DIR}/slidestate_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/slidestate_shapes.cpp ${CMAKE_CURRENT_LIST_DIR}/slidestate_batch.cpp
  DEPS com userfaults support nlohmann_json::nlohmann_json
  PRIVATE_DEPS slidepaste suiteprobe staqueue logsetup qbl_paths imagecodec qbl::opencv)
qbl_add_test(slidestate SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/slidestate_test.cpp
  DEPS slidestate slidepaste officesim officesim_ppt converter userfaults com win qbl_paths
    logsetup support imageprep zipfile qbl::zip qbl::opencv_codecs
  TIMEOUT 300)
