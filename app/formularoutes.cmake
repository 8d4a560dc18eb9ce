qbl_add_module(formularoutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/formularoutes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tabletroutes.cpp
  DEPS httpapp formulalog recognizer qbl::opencv
  PRIVATE_DEPS apiguard userfaults logsetup converter tex2mml docpaste anchorfind slidepaste slidestate
    staqueue
    cliptext clip
    imageprep com qbl_paths support imagecodec)
qbl_add_test(formularoutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/formularoutes_test.cpp
  DEPS formularoutes apiguard httpapp formulalog officesim docpaste staqueue com win userfaults support TIMEOUT 300)
qbl_add_test(tabletroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tabletroutes_test.cpp
  DEPS formularoutes apiguard httpapp formulalog recognizer config officesim officesim_ppt
    slidepaste slidestate imageprep docpaste staqueue converter com win snipper userfaults support
    zipfile qbl::opencv_codecs
  TIMEOUT 300)
qbl_add_test(clipboard_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/clipboard_program_test.cpp
  DEPS support nlohmann_json::nlohmann_json TIMEOUT 120)
add_dependencies(test_clipboard_program Quorbel)
