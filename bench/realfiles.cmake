# The runner over a folder of users' office files (scripts/realfiles), not a benchmark.
qbl_add_executable(realfiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/realfiles.cpp
  DEPS support zipfile nlohmann_json::nlohmann_json Threads::Threads)
target_compile_definitions(realfiles PRIVATE QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(realfiles Quorbel)
# The runner on small folders of our own, against the built program and stand-ins of it.
qbl_add_test(realfiles SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/realfiles_test.cpp
  DEPS support zipfile TIMEOUT 600)
add_dependencies(test_realfiles realfiles)
