qbl_add_module(flowreader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flowreader_package.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flowreader_model.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flowreader_content.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flowreader_paragraph.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flowreader_floats.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flowreader_stream.cpp
  DEPS support userfaults fieldcode qbl::xml2 nlohmann_json::nlohmann_json
  PRIVATE_DEPS drawrender logsetup imagecodec)
qbl_add_test(flowreader SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/flowreader_package_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/flowreader_paragraph_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/flowreader_document_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/flowreader_pictures_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/flowreader_rows_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/flowreader_tables_test.cpp
  DEPS flowreader)
qbl_add_test(flowreader_services SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/flowreader_services_test.cpp
  DEPS flowreader eqtotex)
qbl_add_test(flowreader_docx SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/flowreader_docx_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/docx_flat.cpp
  DEPS flowreader eqtotex support zipfile)
qbl_add_fuzzer(flowreader_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/flowreader_fuzz.cpp
  DEPS flowreader)
