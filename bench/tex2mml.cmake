qbl_add_bench(tex2mml SOURCES ${CMAKE_CURRENT_LIST_DIR}/tex2mml_bench.cpp DEPS tex2mml)
