# Helpers every module file uses. A module is one shared library libqbl_<name>.so whose
# public header is <area>/<name>.h; its tests, fuzz target and benchmark sit beside it.
include(GoogleTest)

set(QBL_WARNINGS -Wall -Wextra)
# CI (CI=true, as .ci/run sets it) or -DQBL_WERROR=ON makes every warning an error; a local
# build only warns.
option(QBL_WERROR "Treat warnings as errors" OFF)
if(QBL_WERROR OR "$ENV{CI}" STREQUAL "true")
  list(APPEND QBL_WARNINGS -Werror)
endif()

# A fuzz build instruments every module, so libFuzzer sees coverage inside the code it drives.
if(QBL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# A sanitizer build of the tests (scripts/test --sanitize): "address" is AddressSanitizer with
# UndefinedBehaviorSanitizer, "thread" is ThreadSanitizer. A finding ends the process with a
# failure, so ctest reports it.
set(QBL_SANITIZE "" CACHE STRING "Sanitizers for a test build: address or thread")
if(QBL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QBL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QBL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QBL_SANITIZE is address or thread, not ${QBL_SANITIZE}")
endif()

# qbl_add_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [SHARED])
# Tests link the shared library. A program made with qbl_add_executable(... STATIC) links the
# same objects statically instead (cmake/static.cmake), except a module marked SHARED: one the
# program opens with dlopen on first use, which stays a library of its own.
function(qbl_add_module name)
  cmake_parse_arguments(M "SHARED" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME qbl_${name} QBL_OPENED_ON_USE ${M_SHARED})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QBL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  # The area (top folder) the module lives in, for the layering check.
  file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
  string(REGEX REPLACE "/.*" "" _area "${_rel}")
  set_target_properties(${name} PROPERTIES QBL_AREA "${_area}")
  set_property(GLOBAL APPEND PROPERTY QBL_MODULES ${name})
endfunction()

# qbl_add_executable(<name> SOURCES ... [DEPS ...] [STATIC])
# With STATIC the modules among DEPS, and the modules they need, are linked into the
# executable (cmake/static.cmake does it once every module is known).
function(qbl_add_executable name)
  cmake_parse_arguments(M "STATIC" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${M_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${QBL_WARNINGS})
  if(M_STATIC)
    set_target_properties(${name} PROPERTIES QBL_STATIC_DEPS "${M_DEPS}")
    set_property(GLOBAL APPEND PROPERTY QBL_STATIC_EXECUTABLES ${name})
  else()
    target_link_libraries(${name} PRIVATE ${M_DEPS})
  endif()
endfunction()

# qbl_add_test(<name> SOURCES ... [DEPS ...] [ENVIRONMENT ...] [TIMEOUT s])
# A GoogleTest executable; each TEST becomes a ctest case. QBL_SOURCE_DIR and QBL_BINARY_DIR
# point tests at fixtures and built tools.
function(qbl_add_test name)
  cmake_parse_arguments(M "" "TIMEOUT" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  if(NOT M_TIMEOUT)
    set(M_TIMEOUT 300)
  endif()
  add_executable(test_${name} ${M_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(test_${name} PRIVATE ${QBL_WARNINGS})
  target_compile_definitions(test_${name} PRIVATE
    QBL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QBL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(test_${name} PRIVATE ${M_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(QBL_SANITIZE)
    # One case per binary: the tests run whole, as one process each, which is also the
    # quicker way through an instrumented build.
    add_test(NAME test_${name} COMMAND test_${name})
    math(EXPR M_TIMEOUT "${M_TIMEOUT} * 4")
    set_tests_properties(test_${name} PROPERTIES TIMEOUT ${M_TIMEOUT}
      ENVIRONMENT "${M_ENVIRONMENT}" LABELS "${name}")
  else()
    gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${M_TIMEOUT} ENVIRONMENT "${M_ENVIRONMENT}")
  endif()
endfunction()

# qbl_add_fuzzer(<name> SOURCES ... [DEPS ...] [SEEDS <dir> ...])
# The sources define LLVMFuzzerTestOneInput. With QBL_FUZZ (clang) it is a libFuzzer binary;
# otherwise a driver feeds it its seed files and a fixed set of generated inputs, as a ctest
# case. Seeds are valid inputs, so mutations start past the first check: by default the folder
# tests/fuzz_seeds/<name> beside the module file. scripts/fuzz reads the list from
# fuzz/<name>.seeds in the build folder.
function(qbl_add_fuzzer name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;SEEDS" ${ARGN})
  if(NOT M_SEEDS)
    set(M_SEEDS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_seeds/${name})
  endif()
  foreach(dir ${M_SEEDS})
    if(NOT IS_DIRECTORY ${dir})
      message(FATAL_ERROR "fuzz target ${name}: seed folder ${dir} is missing")
    endif()
  endforeach()
  list(JOIN M_SEEDS "\n" seed_lines)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz/${name}.seeds CONTENT "${seed_lines}\n")
  add_executable(fuzz_${name} ${M_SOURCES})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${M_DEPS})
  if(QBL_FUZZ)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    target_link_libraries(fuzz_${name} PRIVATE qbl_fuzz_driver)
    add_test(NAME fuzz_${name} COMMAND fuzz_${name} --runs=3000 ${M_SEEDS})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# qbl_add_bench(<name> SOURCES ... [DEPS ...]): a benchmark binary; scripts/bench runs them.
function(qbl_add_bench name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${M_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(bench_${name} PRIVATE ${QBL_WARNINGS})
  target_compile_definitions(bench_${name} PRIVATE QBL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(bench_${name} PRIVATE ${M_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Every area folder holds one <module>.cmake per module; this takes them in name order, so
# adding a module never edits a shared file.
macro(qbl_include_modules)
  file(GLOB _qbl_module_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _qbl_module_files)
  foreach(_f ${_qbl_module_files})
    include(${_f})
  endforeach()
endmacro()
