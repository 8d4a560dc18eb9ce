# Layers, bottom up: an include or a link never goes up. Configure writes every module's area
# and links; the ctest case Layers.NoUpwardIncludeOrLink checks them and the sources' includes.
set(QBL_LAYERS "support=0;foundation=1;platform=2;mathconv=3;recognition=3;photo=3;links=3;docmirror=3;office=3;shell=3;app=4;launcher=5")
get_property(_qbl_modules GLOBAL PROPERTY QBL_MODULES)
set(_qbl_lines "")
foreach(_m ${_qbl_modules})
  get_target_property(_area ${_m} QBL_AREA)
  get_target_property(_links ${_m} LINK_LIBRARIES)
  if(NOT _links)
    set(_links "")
  endif()
  string(REPLACE ";" "," _links "${_links}")
  string(APPEND _qbl_lines "${_m} ${_area} ${_links}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/qbl_modules.txt "${_qbl_lines}")
add_test(NAME Layers.NoUpwardIncludeOrLink
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DMODULES=${PROJECT_BINARY_DIR}/qbl_modules.txt "-DLAYERS=${QBL_LAYERS}"
    -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
# The check itself: photo including office while office links photo is refused as a cycle.
add_test(NAME Layers.RefusesACycleWithinALayer
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/cmake/tests/layer_cycle
    -DMODULES=${PROJECT_SOURCE_DIR}/cmake/tests/layer_cycle/modules.txt "-DLAYERS=${QBL_LAYERS}"
    -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
set_tests_properties(Layers.RefusesACycleWithinALayer PROPERTIES
  PASS_REGULAR_EXPRESSION
  "cycle: photo -> office \\(photo/shotplace.cpp includes office/\\).*cycle: office -> photo \\(slidestate links imageprep\\)")
