qbl_add_module(writerframes SOURCES ${CMAKE_CURRENT_LIST_DIR}/writerframes.cpp
  DEPS win support
  PRIVATE_DEPS suiteprobe)
