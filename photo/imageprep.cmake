qbl_add_module(imageprep
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/imageprep.cpp
  DEPS userfaults qbl::opencv
  PRIVATE_DEPS support imagecodec qbl::exif)

# Generated photos shared by the photo tests and benchmarks.
add_library(photo_fixtures STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/photo_fixtures.cpp)
target_include_directories(photo_fixtures PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(photo_fixtures PRIVATE ${QBL_WARNINGS})
target_link_libraries(photo_fixtures PUBLIC qbl::opencv_codecs PRIVATE qbl::exif qbl::png qbl::cairo ZLIB::ZLIB)

qbl_add_test(imageprep SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/tests/photo_action_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/imageprep_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tests/scan_test.cpp
  DEPS imageprep photo_fixtures)
qbl_add_fuzzer(photo_action SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/photo_action_fuzz.cpp
  DEPS imageprep)
