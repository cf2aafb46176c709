# The libssh that scripts/setup.sh builds (third_party/libssh/build.sh): shared, with the channel window
# setter, found through <repository>/.deps/libssh. Gives the target tolvane::libssh, which the build's
# programs load from there, and tolvane_install_private_libssh().
get_filename_component(TOLVANE_LIBSSH_DIR "${CMAKE_CURRENT_LIST_DIR}/../../.deps/libssh" ABSOLUTE)
if(NOT EXISTS "${TOLVANE_LIBSSH_DIR}/lib/libssh.so.4" OR NOT EXISTS "${TOLVANE_LIBSSH_DIR}/include/libssh/libssh.h")
  message(FATAL_ERROR "libssh is not built yet: run scripts/setup.sh, which builds it into ${TOLVANE_LIBSSH_DIR}")
endif()
if(NOT TARGET tolvane::libssh)
  add_library(tolvane::libssh SHARED IMPORTED GLOBAL)
  set_target_properties(tolvane::libssh PROPERTIES
    IMPORTED_LOCATION "${TOLVANE_LIBSSH_DIR}/lib/libssh.so.4"
    IMPORTED_SONAME libssh.so.4
    INTERFACE_INCLUDE_DIRECTORIES "${TOLVANE_LIBSSH_DIR}/include")
endif()

# The installed PROGRAM loads the library from a folder of its own, <prefix>/lib/<multiarch>/tolvane-ssh (as
# Debian keeps a package's private libraries), not from the system's library path, where Debian's libssh4
# of the same soname lives; ldconfig never looks there. Its RUNPATH is $ORIGIN/../lib/<multiarch>/tolvane-ssh,
# which holds in the build folder too, where a link beside the program's folder leads to the library;
# installed, it becomes the folder's absolute path where that fits in its place (as the package's
# /usr/lib/<multiarch>/tolvane-ssh does): the program is never rewritten beyond that.
function(tolvane_install_private_libssh program)
  set(private_dir lib/tolvane-ssh)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(private_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/tolvane-ssh)
  endif()
  set_property(GLOBAL PROPERTY TOLVANE_PRIVATE_LIBRARY_DIR ${private_dir})
  set(origin_path "$ORIGIN/../${private_dir}")
  get_target_property(library tolvane::libssh IMPORTED_LOCATION)
  get_target_property(program_dir ${program} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT program_dir)
    set(program_dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  get_filename_component(program_dir "${program_dir}/.." ABSOLUTE)
  file(MAKE_DIRECTORY ${program_dir}/${private_dir})
  file(CREATE_LINK ${library} ${program_dir}/${private_dir}/libssh.so.4 SYMBOLIC)
  set_target_properties(${program} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${origin_path}")

  install(FILES "${library}" DESTINATION ${private_dir} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # Run when installing: the library stripped as the program is (its debugging symbols stay in the cache's
  # build), and the program's RUNPATH made absolute where it fits.
  install(CODE "
    set(library \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${private_dir}/libssh.so.4\")
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${library}\" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    set(absolute \"\${CMAKE_INSTALL_PREFIX}/${private_dir}\")
    string(LENGTH \"\${absolute}\" absolute_length)
    string(LENGTH \"${origin_path}\" origin_length)
    if(NOT absolute_length GREATER origin_length)
      file(RPATH_CHANGE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${program}>\"
           OLD_RPATH \"${origin_path}\" NEW_RPATH \"\${absolute}\")
    endif()")
endfunction()
