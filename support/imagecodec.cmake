# OpenCV's codec library as imagecodec opens it on first use: a module of its own.
qbl_add_module(imagecodec_cv
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/imagecodec_cv.cpp
  PRIVATE_DEPS qbl::opencv_codecs
  SHARED)

qbl_add_module(imagecodec SOURCES ${CMAKE_CURRENT_LIST_DIR}/imagecodec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/imagecodec_picture.cpp
  DEPS qbl::opencv
  PRIVATE_DEPS support qbl::png qbl::jpeg qbl::gif qbl::tiff ${CMAKE_DL_LIBS})
add_dependencies(imagecodec imagecodec_cv)
qbl_add_test(imagecodec SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/imagecodec_test.cpp
  DEPS imagecodec qbl::opencv_codecs qbl::png qbl::jpeg qbl::gif ZLIB::ZLIB)
qbl_add_fuzzer(image_decode SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/image_decode_fuzz.cpp
  DEPS imagecodec)
