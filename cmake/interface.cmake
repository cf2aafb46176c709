# The web interface (apps/client/ui) built into apps/client/dist, the folder the program embeds, by the build
# itself: again whenever its sources, configuration, lock file or installed packages change, so that the
# program, `cmake --install` and the package always hold the interface of the sources. It is built with
# TOLVANE_NODE: the node the set-up found (the test command names Debian 12's own). Gives the target
# tolvane-interface and TOLVANE_UI_DIST_STAMP, a file of this build that changes whenever dist/ did.
set(TOLVANE_UI_DIR ${PROJECT_SOURCE_DIR}/apps/client/ui)
set(TOLVANE_UI_DIST ${PROJECT_SOURCE_DIR}/apps/client/dist)
find_program(TOLVANE_NODE node REQUIRED)

# What the build reads: the sources and what the type check covers, the build's scripts and configuration,
# and the installed packages (npm's record of them). src/generated is the build's own output.
file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false
     ${TOLVANE_UI_DIR}/src/* ${TOLVANE_UI_DIR}/tests/unit/* ${TOLVANE_UI_DIR}/public/* ${TOLVANE_UI_DIR}/scripts/*)
list(FILTER ui_inputs EXCLUDE REGEX "^${TOLVANE_UI_DIR}/src/generated/")
foreach(file index.html package.json package-lock.json tsconfig.json vite.config.ts)
  list(APPEND ui_inputs ${TOLVANE_UI_DIR}/${file})
endforeach()

set(TOLVANE_UI_DIST_STAMP ${CMAKE_BINARY_DIR}/interface.stamp)
add_custom_command(
  OUTPUT ${TOLVANE_UI_DIST_STAMP}
  BYPRODUCTS ${TOLVANE_UI_DIST}/index.html
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/build_interface.sh ${TOLVANE_NODE} ${TOLVANE_UI_DIR} ${TOLVANE_UI_DIST_STAMP}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/build_interface.sh ${ui_inputs} ${TOLVANE_UI_DIR}/node_modules/.package-lock.json
  # Its own lines reach the terminal as they come.
  USES_TERMINAL
  VERBATIM)
add_custom_target(tolvane-interface DEPENDS ${TOLVANE_UI_DIST_STAMP})
