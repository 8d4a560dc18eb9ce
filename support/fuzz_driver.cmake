add_library(qbl_fuzz_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_driver.cpp)
