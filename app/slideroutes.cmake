qbl_add_module(slideroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/slideroutes.cpp
  DEPS httpapp formulalog
  PRIVATE_DEPS sharedpoll formularoutes apiguard userfaults converter slidepaste slidestate staqueue recognizer support)
qbl_add_test(slideroutes_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/slideroutes_e2e_test.cpp
  DEPS support qbl::zip qbl::opencv_codecs nlohmann_json::nlohmann_json TIMEOUT 400)
add_dependencies(test_slideroutes_e2e Quorbel)
qbl_add_test(slideroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/slideroutes_test.cpp
  DEPS slideroutes apiguard httpapp formulalog slidestate slidepaste staqueue officesim
    officesim_ppt com win support qbl::zip TIMEOUT 120)
qbl_add_test(slideplaces_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/slideplaces_e2e_test.cpp
  DEPS support qbl::zip nlohmann_json::nlohmann_json TIMEOUT 400)
add_dependencies(test_slideplaces_e2e Quorbel)
