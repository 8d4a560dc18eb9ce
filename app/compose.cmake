# The composition root belongs to the application core; it links every module it connects.
target_sources(appcore PRIVATE ${CMAKE_CURRENT_LIST_DIR}/compose.cpp)
target_link_libraries(appcore PRIVATE anchorfind writerframes textmap docpaste slidepaste staqueue
  glyphserver hostedapi officesim officesim_ppt slidestate imageprep)
qbl_add_test(compose SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/compose_test.cpp
  DEPS officesim com win support qbl::httplib)
add_dependencies(test_compose Quorbel)
