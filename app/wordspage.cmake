# The pages' words where a user reads them, and a tablet's pairing kept between visits, in
# headless Chromium against the built program. Exit code 77 (skipped) without node_modules.
find_program(QBL_NODE NAMES node nodejs)
if(NOT QBL_NODE)
  set(QBL_NODE node)
endif()
add_test(NAME PageWords.InChromium
  COMMAND ${QBL_NODE} ${PROJECT_SOURCE_DIR}/web/tests/page_words.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
add_test(NAME TabletPairing.InChromium
  COMMAND ${QBL_NODE} ${PROJECT_SOURCE_DIR}/web/tests/tablet_pairing.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(PageWords.InChromium TabletPairing.InChromium PROPERTIES
  ENVIRONMENT "QBL_BUILD_DIR=${PROJECT_BINARY_DIR}"
  SKIP_RETURN_CODE 77
  TIMEOUT 600)
