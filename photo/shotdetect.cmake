# Detection's OpenCV part: a module of its own, opened with dlopen on first use.
qbl_add_module(shotdetect_cv
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shotdetect_cv.cpp
  PRIVATE_DEPS qbl::opencv
  SHARED)

qbl_add_module(shotdetect
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shotdetect.cpp
  DEPS imageprep support qbl::opencv
  PRIVATE_DEPS userfaults logsetup ${CMAKE_DL_LIBS})
add_dependencies(shotdetect shotdetect_cv)

qbl_add_test(shotdetect SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/shotdetect_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/regions_test.cpp
  DEPS shotdetect imageprep userfaults logsetup photo_fixtures)
qbl_add_fuzzer(photo_regions SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/regions_fuzz.cpp
  DEPS shotdetect)
