# The changelog's top entry against the build's version 1.2.3: its trailer's date when they agree; any other
# version, or no trailer, stops the build.
file(MAKE_DIRECTORY "${WORK}")
set(trailer " -- Tolvane SSH developers <ssh@tolvane.app>  Mon, 05 Jan 2026 12:00:00 +0000")
set(older "tolvane-ssh (1.2.2) unstable; urgency=medium\n\n  * Older.\n\n -- Tolvane SSH developers <ssh@tolvane.app>  Thu, 24 Dec 2025 12:00:00 +0000\n")
function(check name content expected)
  file(WRITE "${WORK}/${name}" "${content}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DCHANGELOG=${WORK}/${name} -DVERSION=1.2.3 -P "${CHECK}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "[ \n]+" " " error "${error}") # CMake wraps its messages
  if(expected STREQUAL "refused")
    if(result EQUAL 0 OR NOT error MATCHES "the top entry")
      message(FATAL_ERROR "${name}: passed the check (${output}) or failed otherwise: ${error}")
    endif()
  elseif(NOT result EQUAL 0 OR NOT output STREQUAL expected)
    message(FATAL_ERROR "${name}: expected ${expected}, got `${output}`: ${error}")
  endif()
endfunction()
check(this_version "tolvane-ssh (1.2.3) unstable; urgency=medium\n\n  * New.\n\n${trailer}\n\n${older}" 2026-01-05)
check(older_version_on_top "${older}" refused)
check(dots_are_dots "tolvane-ssh (1x2x3) unstable; urgency=medium\n\n${trailer}\n" refused)
check(longer_version "tolvane-ssh (1.2.34) unstable; urgency=medium\n\n${trailer}\n" refused)
check(no_trailer "tolvane-ssh (1.2.3) unstable; urgency=medium\n\n  * New.\n" refused)
