# The area include check over three small files of an area "vault" below "workspace": its own and a lower
# area's headers pass; a header of the area above, in either include form, stops the build.
file(MAKE_DIRECTORY "${WORK}")
set(areas "core;vault;workspace")
function(check name content expect_failure)
  file(WRITE "${WORK}/${name}.cpp" "${content}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DAREA=vault "-DALLOWED=vault;core" "-DAREAS=${areas}" "-DFILES=${WORK}/${name}.cpp"
            "-DSTAMP=${WORK}/${name}.checked" -P "${CHECK}"
    RESULT_VARIABLE result ERROR_VARIABLE output)
  if(expect_failure AND (result EQUAL 0 OR NOT output MATCHES "area workspace"))
    message(FATAL_ERROR "${name}: an include of the area above passed the check: ${output}")
  elseif(NOT expect_failure AND NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: an allowed include was refused: ${output}")
  endif()
endfunction()
check(allowed "#include \"tolvane/app/vault/bridge.hpp\"\n#include \"tolvane/app/core/commands.hpp\"\n#include \"vault/bodies.hpp\"\n#include \"tolvane/common/json.hpp\"\n" FALSE)
check(public_header_above "#include \"tolvane/app/vault/bridge.hpp\"\n  #  include \"tolvane/app/workspace/lifecycle.hpp\"\n" TRUE)
check(private_header_above "#include \"workspace/bodies.hpp\"\n" TRUE)
