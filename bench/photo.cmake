qbl_add_bench(photo SOURCES ${CMAKE_CURRENT_LIST_DIR}/photo_bench.cpp
  DEPS imageprep shotdetect photo_fixtures)
