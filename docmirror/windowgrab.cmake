qbl_add_module(windowgrab SOURCES ${CMAKE_CURRENT_LIST_DIR}/windowgrab_capture.cpp
  DEPS writerframes win support
  PRIVATE_DEPS suiteprobe staqueue gdi logsetup userfaults imagecodec qbl::opencv)
qbl_add_test(windowgrab SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/windowgrab_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/windowgrab_capture_test.cpp
  DEPS windowgrab gdi officesim logsetup userfaults qbl_paths qbl::opencv_codecs)
