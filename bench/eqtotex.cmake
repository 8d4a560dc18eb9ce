qbl_add_bench(eqtotex SOURCES ${CMAKE_CURRENT_LIST_DIR}/eqtotex_bench.cpp DEPS eqtotex)
# The corpus is LaTeX; its OMML comes from the LaTeX-to-OMML converter when that is built.
if(TARGET converter)
  target_link_libraries(bench_eqtotex PRIVATE converter)
  target_compile_definitions(bench_eqtotex PRIVATE QBL_HAVE_CONVERTER=1)
endif()
