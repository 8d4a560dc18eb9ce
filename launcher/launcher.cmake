qbl_add_executable(Quorbel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/selftest.cpp
  DEPS logsetup qbl_paths support appcore qbl::tk nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS}
  STATIC)
find_package(X11 REQUIRED)
qbl_add_test(launcher SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/launcher_test.cpp
  DEPS support win snipper nlohmann_json::nlohmann_json X11::X11 X11::Xtst)
add_dependencies(test_launcher Quorbel)
qbl_add_test(stored_data SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/stored_data_test.cpp
  DEPS http support nlohmann_json::nlohmann_json)
add_dependencies(test_stored_data Quorbel)
