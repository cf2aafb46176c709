# The area include check over small files of an area "vault" below "workspace", laid out one folder per area
# as the application is: its own and a lower area's headers pass; a header of the area above stops the
# build, whether written in quotes, in angle brackets or as a path from the file's folder; any other area's
# header reached by a path from the file's folder stops it too.
set(areas "core;vault;workspace")
foreach(folder core vault workspace)
  file(MAKE_DIRECTORY "${WORK}/${folder}")
endforeach()
file(WRITE "${WORK}/vault/bodies.hpp" "")
function(check name content expect_failure)
  set(refused "area workspace")
  if(ARGC GREATER 3)
    set(refused "${ARGV3}")
  endif()
  file(WRITE "${WORK}/vault/${name}.cpp" "${content}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DAREA=vault "-DALLOWED=vault;core" "-DAREAS=${areas}"
            "-DFILES=${WORK}/vault/${name}.cpp" -DROOT=${WORK} "-DSTAMP=${WORK}/${name}.checked" -P "${CHECK}"
    RESULT_VARIABLE result ERROR_VARIABLE output)
  if(expect_failure AND (result EQUAL 0 OR NOT output MATCHES "${refused}"))
    message(FATAL_ERROR "${name}: an include of the area above passed the check: ${output}")
  elseif(NOT expect_failure AND NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: an allowed include was refused: ${output}")
  endif()
endfunction()
check(allowed "#include \"tolvane/app/vault/bridge.hpp\"\n#include <tolvane/app/core/commands.hpp>\n#include \"bodies.hpp\"\n#include \"tolvane/common/json.hpp\"\n#include <boost/asio/awaitable.hpp>\n" FALSE)
check(public_header_above "#include \"tolvane/app/vault/bridge.hpp\"\n  #  include \"tolvane/app/workspace/lifecycle.hpp\"\n" TRUE)
check(private_header_above "#include \"workspace/bodies.hpp\"\n" TRUE)
check(angle_bracket_header_above "#include <tolvane/app/workspace/lifecycle.hpp>\n" TRUE)
check(relative_private_header_above "#include \"../workspace/bodies.hpp\"\n" TRUE)
check(relative_private_header_below "#include \"../core/bodies.hpp\"\n" TRUE "area core, reached by")
check(relative_public_header_below "#include \"../core/include/tolvane/app/core/commands.hpp\"\n" TRUE
      "area core, reached by")
check(relative_public_header_above "#include \"../workspace/include/tolvane/app/workspace/lifecycle.hpp\"\n" TRUE)
