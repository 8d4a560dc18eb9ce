qbl_add_executable(adb_stub SOURCES ${CMAKE_CURRENT_LIST_DIR}/adb_stub.cpp)
# Its own folder, named like the real program, so tests can put it on PATH.
set_target_properties(adb_stub PROPERTIES OUTPUT_NAME adb
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools/adb-stub)
