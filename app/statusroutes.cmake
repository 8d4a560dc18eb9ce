qbl_add_module(statusroutes SOURCES ${CMAKE_CURRENT_LIST_DIR}/statusroutes.cpp
  DEPS httpapp support
  PRIVATE_DEPS apiguard formularoutes config logsetup userfaults cabletether tunnelpeer
    glyphserver hostedapi weightpull releasewatch OpenSSL::Crypto)
