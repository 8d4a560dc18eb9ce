qbl_add_module(clip SOURCES ${CMAKE_CURRENT_LIST_DIR}/clip.cpp
  DEPS qbl::opencv PRIVATE_DEPS win userfaults imagecodec)
qbl_add_test(clip SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/clip_test.cpp
  DEPS clip win snipper userfaults qbl::opencv)
qbl_add_fuzzer(clip_dib SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/clip_dib_fuzz.cpp
  DEPS clip userfaults qbl::opencv)
