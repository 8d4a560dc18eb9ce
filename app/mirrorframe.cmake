qbl_add_module(mirrorframe SOURCES ${CMAKE_CURRENT_LIST_DIR}/mirrorframe.cpp
  DEPS httpapp windowgrab
  PRIVATE_DEPS apiguard userfaults logsetup anchorfind staqueue support)
qbl_add_test(mirrorframe SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mirrorframe_test.cpp
  DEPS mirrorframe apiguard httpapp windowgrab anchorfind staqueue officesim gdi com win
    userfaults logsetup qbl_paths support qbl::httplib qbl::opencv_codecs TIMEOUT 300)
qbl_add_test(mirrorframe_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mirrorframe_program_test.cpp
  DEPS officesim gdi windowgrab com win zipfile qbl_paths support qbl::httplib qbl::opencv_codecs
    TIMEOUT 300)
add_dependencies(test_mirrorframe_program Quorbel)
