# The mirror page's slide view in headless Chromium against the built program (web/tests, as the
# tablet page's test). Exit code 77 (skipped) when node_modules is missing.
find_program(QBL_NODE NAMES node nodejs)
if(NOT QBL_NODE)
  set(QBL_NODE node)
endif()
add_test(NAME MirrorSlidePage.InChromium
  COMMAND ${QBL_NODE} ${PROJECT_SOURCE_DIR}/web/tests/mirror_slide.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(MirrorSlidePage.InChromium PROPERTIES
  ENVIRONMENT "QBL_BUILD_DIR=${PROJECT_BINARY_DIR}"
  SKIP_RETURN_CODE 77
  TIMEOUT 600)
