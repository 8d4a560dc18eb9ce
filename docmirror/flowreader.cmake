qbl_add_module(flowreader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flowreader_package.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flowreader_model.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flowreader_content.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flowreader_paragraph.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flowreader_floats.cpp
  DEPS support userfaults qbl::xml2 nlohmann_json::nlohmann_json
  PRIVATE_DEPS OpenSSL::Crypto)
qbl_add_test(flowreader SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/flowreader_package_test.cpp
  DEPS flowreader)
