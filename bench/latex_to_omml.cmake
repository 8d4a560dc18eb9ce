# Linked as the program links the converter: its static twin.
qbl_add_bench(latex_to_omml SOURCES ${CMAKE_CURRENT_LIST_DIR}/latex_to_omml.cpp
  DEPS converter_static)
