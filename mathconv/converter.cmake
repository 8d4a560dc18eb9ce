# The LaTeX stage links in once the tex2mml module is part of the tree.
set(_qbl_converter_deps eqforge support qbl::xml2)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tex2mml.cmake)
  list(APPEND _qbl_converter_deps tex2mml)
endif()
qbl_add_module(converter
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/converter.cpp
  DEPS ${_qbl_converter_deps})
qbl_add_test(converter SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/converter_test.cpp DEPS converter)
