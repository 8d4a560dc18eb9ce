qbl_add_module(appcore
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/appcore.cpp ${CMAKE_CURRENT_LIST_DIR}/handlers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/uistate.cpp
    ${CMAKE_CURRENT_LIST_DIR}/window.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pushes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diagnostics.cpp
    ${CMAKE_CURRENT_LIST_DIR}/warmups.cpp
    ${CMAKE_CURRENT_LIST_DIR}/visible.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hotkeyactions.cpp
    ${CMAKE_CURRENT_LIST_DIR}/docwatch.cpp
  DEPS httpapp apiguard historyroutes formularoutes slideroutes mirrorframe docroutes photoroutes pages
    settingsroutes statusroutes diagroutes support webview hotkeys
  PRIVATE_DEPS config logsetup userfaults qbl_paths win frontmost cabletether tunnelpeer lanpick
    recognizer releasewatch staqueue docpaste slidepaste slidestate officesim officesim_ppt suiteprobe com glyphserver tray hostedapi snipper dpi safewrite weightpull)
qbl_add_test(appcore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/appcore_test.cpp
  DEPS appcore config logsetup qbl_paths qbl::httplib win staqueue officesim docpaste com hostedapi glyphserver
    tray)
# Linked as the program is, so its statics are made and destroyed as the program's are.
qbl_add_executable(exit_in_flight SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/exit_in_flight.cpp
  DEPS appcore config staqueue officesim STATIC)
add_dependencies(test_appcore exit_in_flight Quorbel)
find_package(X11 REQUIRED)
qbl_add_test(hotkeyactions SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/hotkeyactions_test.cpp
  DEPS appcore logsetup qbl_paths win support snipper X11::X11 X11::Xtst)
add_dependencies(test_hotkeyactions snip_stub Quorbel)
