qbl_add_module(officesim_ppt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/officesim/presentation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/officesim/deckmodel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/officesim/deckmain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/officesim/slidetext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/officesim/slidefit.cpp
    ${CMAKE_CURRENT_LIST_DIR}/officesim/slidedraw.cpp
    ${CMAKE_CURRENT_LIST_DIR}/officesim/slidefonts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/officesim/mathdraw.cpp
    ${CMAKE_CURRENT_LIST_DIR}/officesim/scene.cpp
  DEPS officesim com win support
  PRIVATE_DEPS zipfile qbl::xml2 qbl::cairo fontface logsetup gdi)
qbl_add_test(officesim_ppt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/officesim/tests/presentation_test.cpp
  DEPS officesim_ppt slidepaste userfaults converter qbl_paths logsetup qbl::cairo qbl::zip)
qbl_add_test(officesim_slides_e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/officesim/tests/slides_e2e_test.cpp
  DEPS support qbl::zip qbl::cairo qbl::opencv_codecs nlohmann_json::nlohmann_json TIMEOUT 600)
add_dependencies(test_officesim_slides_e2e Quorbel)
