# The desktop page in headless Chromium against the built program (web/tests, playwright-core
# from npm, installed by scripts/setup). Exit code 77 (skipped) when node_modules is missing.
# The time-outs leave room for a machine that runs several browsers and suites at once.
find_program(QBL_NODE NAMES node nodejs)
if(NOT QBL_NODE)
  set(QBL_NODE node) # the test then fails with "not found", naming what is missing
endif()
add_test(NAME DesktopPage.InChromium
  COMMAND ${QBL_NODE} ${PROJECT_SOURCE_DIR}/web/tests/desktop_page.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(DesktopPage.InChromium PROPERTIES
  ENVIRONMENT "QBL_BUILD_DIR=${PROJECT_BINARY_DIR}"
  SKIP_RETURN_CODE 77
  TIMEOUT 600)
add_test(NAME ReconnectPage.InChromium
  COMMAND ${QBL_NODE} ${PROJECT_SOURCE_DIR}/web/tests/reconnect_page.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(ReconnectPage.InChromium PROPERTIES
  ENVIRONMENT "QBL_BUILD_DIR=${PROJECT_BINARY_DIR}"
  SKIP_RETURN_CODE 77
  TIMEOUT 600)
add_test(NAME DesktopSettingsPage.InChromium
  COMMAND ${QBL_NODE} ${PROJECT_SOURCE_DIR}/web/tests/desktop_settings.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(DesktopSettingsPage.InChromium PROPERTIES
  ENVIRONMENT "QBL_BUILD_DIR=${PROJECT_BINARY_DIR}"
  SKIP_RETURN_CODE 77
  TIMEOUT 600)
