qbl_add_executable(Quorbel SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp DEPS logsetup qbl_paths)
