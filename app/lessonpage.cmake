# A lesson's handout and deck, made by pandoc and saved by LibreOffice, used through the mirror
# page in headless Chromium against the built program (web/tests). Exit code 77 (skipped) when
# node_modules is missing.
find_program(QBL_NODE NAMES node nodejs)
if(NOT QBL_NODE)
  set(QBL_NODE node)
endif()
add_test(NAME LessonPage.InChromium
  COMMAND ${QBL_NODE} ${PROJECT_SOURCE_DIR}/web/tests/lesson.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(LessonPage.InChromium PROPERTIES
  ENVIRONMENT "QBL_BUILD_DIR=${PROJECT_BINARY_DIR}"
  SKIP_RETURN_CODE 77
  TIMEOUT 900)
