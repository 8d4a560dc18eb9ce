qbl_add_module(webview SOURCES ${CMAKE_CURRENT_LIST_DIR}/webview/webview.cpp DEPS support)
qbl_add_test(webview SOURCES ${CMAKE_CURRENT_LIST_DIR}/webview/tests/webview_test.cpp DEPS webview)
