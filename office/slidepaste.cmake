qbl_add_module(slidepaste
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slidepaste.cpp ${CMAKE_CURRENT_LIST_DIR}/slidespot.cpp
  DEPS com win userfaults staqueue support
  PRIVATE_DEPS suiteprobe logsetup qbl_paths zipfile OpenSSL::Crypto)
qbl_add_test(slidepaste
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/slidepaste_package_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/slidepaste_bridge_test.cpp
  DEPS slidepaste suiteprobe logsetup qbl_paths zipfile)
qbl_add_fuzzer(slidepaste_omml SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/slidepaste_omml_fuzz.cpp
  DEPS slidepaste userfaults SEEDS ${PROJECT_SOURCE_DIR}/mathconv/tests/fuzz_seeds/omml)
