qbl_add_module(hostedapi SOURCES ${CMAKE_CURRENT_LIST_DIR}/hostedapi.cpp
  DEPS userfaults http support
  PRIVATE_DEPS config logsetup)
qbl_add_module(recognizer SOURCES ${CMAKE_CURRENT_LIST_DIR}/recognizer.cpp
  DEPS support qbl::opencv
  PRIVATE_DEPS config userfaults logsetup hostedapi http imagecodec)
qbl_add_test(recognition_engines SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/hostedapi_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/recognizer_test.cpp
  DEPS recognizer hostedapi config userfaults logsetup http qbl::opencv_codecs)
add_dependencies(test_recognition_engines maker_service chat_service)
