qbl_add_module(photoroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/photoroutes.cpp
  DEPS httpapp formulalog
  PRIVATE_DEPS formularoutes apiguard config logsetup userfaults converter docpaste slidepaste staqueue imageprep shotdetect
    shotplace recognizer support)
qbl_add_test(photoroutes_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/photoroutes_e2e_test.cpp
  DEPS support zipfile photo_fixtures qbl::zip qbl::opencv nlohmann_json::nlohmann_json TIMEOUT 400)
add_dependencies(test_photoroutes_e2e Quorbel maker_service)
qbl_add_test(photoroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/photoroutes_test.cpp
  DEPS photoroutes apiguard httpapp formulalog slidestate slidepaste staqueue docpaste anchorfind
    officesim officesim_ppt com win support zipfile qbl::zip TIMEOUT 120)
