# Fails when a file of the area AREA includes a header of an area that is not one of ALLOWED (the area
# itself and the areas it depends on). Run at build time by tolvane_app_area. The include folders already keep
# an area's compiler from finding the headers above it; this check stops what they cannot: a path written
# relative to the file (../workspace/bodies.hpp), into any other area's folder, and a lower area that is
# reachable but not written down.
# ROOT is the folder holding one folder per area.
cmake_minimum_required(VERSION 3.20)

# The area a header named `path` in an #include of `file` belongs to, or "" when it is no area's.
function(included_area file path quoted result)
  get_filename_component(dir "${file}" DIRECTORY)
  set(area "")
  if(path MATCHES "(^|/)\\.\\.?/" OR (quoted AND EXISTS "${dir}/${path}"))
    # Found beside the file (or walked to from there): the area is the first folder under ROOT.
    get_filename_component(resolved "${path}" ABSOLUTE BASE_DIR "${dir}")
    file(RELATIVE_PATH relative "${ROOT}" "${resolved}")
    if(relative MATCHES "^([a-z_]+)/")
      set(area "${CMAKE_MATCH_1}")
    endif()
  elseif(path MATCHES "^tolvane/app/([a-z_]+)/")
    set(area "${CMAKE_MATCH_1}")
  elseif(path MATCHES "^tolvane/app/[^/]+$")
    set(area "app")
  elseif(path MATCHES "^([a-z_]+)/")
    set(area "${CMAKE_MATCH_1}")
  endif()
  if(NOT area IN_LIST AREAS)
    set(area "")
  endif()
  set(${result} "${area}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    if(line MATCHES "include[ \t]*\"([^\"]+)\"")
      set(quoted TRUE)
    elseif(line MATCHES "include[ \t]*<([^>]+)>")
      set(quoted FALSE)
    else()
      continue()
    endif()
    set(path "${CMAKE_MATCH_1}")
    included_area("${file}" "${path}" ${quoted} target_area)
    if(target_area AND NOT target_area IN_LIST ALLOWED)
      string(APPEND failures "\n  ${file}: ${path} (area ${target_area})")
    elseif(target_area AND NOT target_area STREQUAL AREA AND path MATCHES "(^|/)\\.\\./")
      # Another area's folder walked into: its private headers are its own, its public ones have a name.
      string(APPEND failures "\n  ${file}: ${path} (area ${target_area}, reached by ../)")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "The app area '${AREA}' includes areas it does not depend on (${ALLOWED}):${failures}\n"
                      "Depend on the area in apps/client/src/CMakeLists.txt if it lies below this one, and "
                      "include its public headers by name (tolvane/app/<area>/...); an area above this one "
                      "and another area's private headers must not be included.")
endif()
file(TOUCH "${STAMP}")
