# The hardening Debian builds its packages with (dpkg-buildflags with hardening=+all: stack protector,
# _FORTIFY_SOURCE, format checks, full RELRO with BIND_NOW), for every target of a build without the
# sanitizers, which bring their own checks and do not mix with _FORTIFY_SOURCE. Only the hardening part of
# Debian's flags is taken: optimisation and debug information stay with the build type. The statically
# linked libssh is built with the same flags (third_party/libssh/build.sh).
if(TOLVANE_SANITIZE)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (package dpkg-dev) is needed for the hardening flags: run scripts/setup.sh")
endif()

function(tolvane_debian_flags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-g.*|-O.*|-ffile-prefix-map=.*|-fdebug-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

tolvane_debian_flags(CPPFLAGS hardening_cppflags)
tolvane_debian_flags(CXXFLAGS hardening_cxxflags)
tolvane_debian_flags(LDFLAGS hardening_ldflags)

# _FORTIFY_SOURCE needs the optimiser: a Debug build (-O0) leaves it out rather than warn in every file.
foreach(flag IN LISTS hardening_cppflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(${hardening_cxxflags})
# Control-flow protection (IBT and shadow stacks) where the compiler offers it; Debian 12's dpkg does not
# yet list it for hardening=+all.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fcf-protection=full TOLVANE_HAVE_CF_PROTECTION)
if(TOLVANE_HAVE_CF_PROTECTION)
  add_compile_options(-fcf-protection=full)
endif()
# Stack clash protection (every page of a large stack frame probed in turn, so a frame cannot jump over the
# guard page): Debian 12's dpkg-buildflags does not give it either; libssh is built with it too.
check_cxx_compiler_flag(-fstack-clash-protection TOLVANE_HAVE_STACK_CLASH_PROTECTION)
if(NOT TOLVANE_HAVE_STACK_CLASH_PROTECTION)
  message(FATAL_ERROR "the compiler does not offer -fstack-clash-protection")
endif()
add_compile_options(-fstack-clash-protection)
add_link_options(${hardening_ldflags})
message(STATUS "Hardening: ${hardening_cppflags} ${hardening_cxxflags} -fstack-clash-protection ${hardening_ldflags}")
