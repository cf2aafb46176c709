# The libssh that scripts/setup.sh builds (third_party/libssh/build.sh): static, with the channel window
# setter, found through <repository>/.deps/libssh. Gives the target tolvane::libssh.
get_filename_component(TOLVANE_LIBSSH_DIR "${CMAKE_CURRENT_LIST_DIR}/../../.deps/libssh" ABSOLUTE)
if(NOT EXISTS "${TOLVANE_LIBSSH_DIR}/lib/libssh.a" OR NOT EXISTS "${TOLVANE_LIBSSH_DIR}/include/libssh/libssh.h")
  message(FATAL_ERROR "libssh is not built yet: run scripts/setup.sh, which builds it into ${TOLVANE_LIBSSH_DIR}")
endif()
if(NOT TARGET tolvane::libssh)
  find_package(OpenSSL 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(Threads REQUIRED)
  add_library(tolvane::libssh STATIC IMPORTED GLOBAL)
  set_target_properties(tolvane::libssh PROPERTIES
    IMPORTED_LOCATION "${TOLVANE_LIBSSH_DIR}/lib/libssh.a"
    INTERFACE_INCLUDE_DIRECTORIES "${TOLVANE_LIBSSH_DIR}/include"
    INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC=1
    INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
endif()
