qbl_add_module(converter
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/converter.cpp
  DEPS eqforge tex2mml support qbl::xml2)
qbl_add_test(converter SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/converter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/converter_latex_test.cpp
  DEPS converter userfaults)
# Opens the pipeline's equations in LibreOffice; a few seconds of a real office program.
qbl_add_test(office_check SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/office_check_test.cpp
  DEPS converter support zipfile TIMEOUT 900)
