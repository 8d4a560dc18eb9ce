# The pairing page in headless Chromium against the built program (web/tests, as the desktop
# page's test). Exit code 77 (skipped) when node_modules is missing.
find_program(QBL_NODE NAMES node nodejs)
if(NOT QBL_NODE)
  set(QBL_NODE node)
endif()
add_test(NAME PairPage.InChromium
  COMMAND ${QBL_NODE} ${PROJECT_SOURCE_DIR}/web/tests/pair_page.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(PairPage.InChromium PROPERTIES
  ENVIRONMENT "QBL_BUILD_DIR=${PROJECT_BINARY_DIR}"
  SKIP_RETURN_CODE 77
  TIMEOUT 600)
