qbl_add_bench(xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_bench.cpp DEPS support)
