# The release that the changelog's top entry announces. The changelog is written by hand; its top entry must
# be the build's version, and its trailer's date is the release date the metainfo gives.
# Included by packaging/CMakeLists.txt; as a script (cmake -DCHANGELOG=FILE -DVERSION=X.Y.Z -P this file) it
# prints the date.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

function(tolvane_changelog_release changelog version out_date)
  file(STRINGS ${changelog} lines)
  list(GET lines 0 top)
  string(REPLACE "." "\\." version_pattern ${version})
  if(NOT top MATCHES "^tolvane-ssh \\(${version_pattern}\\) ")
    message(FATAL_ERROR "${changelog}: the top entry `${top}` is not version ${version}")
  endif()
  # The first trailer line is the top entry's: " -- NAME <MAIL>  Thu, 24 Dec 2026 12:00:00 +0000".
  foreach(line IN LISTS lines)
    if(line MATCHES "^ -- .*>  [A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
      set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
      list(FIND months ${CMAKE_MATCH_2} month)
      if(month EQUAL -1)
        break()
      endif()
      math(EXPR month "${month} + 1")
      if(month LESS 10)
        set(month 0${month})
      endif()
      set(${out_date} ${CMAKE_MATCH_3}-${month}-${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${changelog}: the top entry has no trailer line with its date")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tolvane_changelog_release(${CHANGELOG} ${VERSION} date)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${date}")
endif()
