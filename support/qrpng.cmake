qbl_add_module(qrpng SOURCES ${CMAKE_CURRENT_LIST_DIR}/qrpng.cpp PRIVATE_DEPS qbl::qrencode qbl::png)
qbl_add_test(qrpng SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/qrpng_test.cpp DEPS qrpng qbl::png)
