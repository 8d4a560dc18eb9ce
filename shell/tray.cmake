qbl_add_module(tray SOURCES ${CMAKE_CURRENT_LIST_DIR}/tray.cpp ${CMAKE_CURRENT_LIST_DIR}/tray_event.cpp
  DEPS support
  PRIVATE_DEPS logsetup traysim qbl_paths)
qbl_add_executable(qbl_signal_show SOURCES ${PROJECT_SOURCE_DIR}/tools/signal_show.cpp DEPS tray)
qbl_add_test(tray SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tray_test.cpp
  DEPS tray traysim logsetup)
add_dependencies(test_tray qbl_signal_show)
target_compile_definitions(test_tray PRIVATE SIGNAL_SHOW="$<TARGET_FILE:qbl_signal_show>")
