# What the tests share that show a rule by what the compiler accepts and refuses (run with cmake -P, given
# COMPILER, INCLUDES, the include folders, and WORK, a folder for the probes). Each probe is the test's
# `probe_prelude` and one body, checked by the compiler alone (-fsyntax-only).
file(MAKE_DIRECTORY "${WORK}")
set(probe_flags "")
foreach(folder IN LISTS INCLUDES)
  list(APPEND probe_flags "-I${folder}")
endforeach()

# Compiles the probe `name`; sets `result_var` to the compiler's status and `output_var` to what it said.
function(probe_compile name body result_var output_var)
  file(WRITE "${WORK}/${name}.cpp" "${probe_prelude}${body}\n")
  execute_process(COMMAND "${COMPILER}" -std=c++20 ${probe_flags} -fsyntax-only "${WORK}/${name}.cpp"
                  RESULT_VARIABLE result ERROR_VARIABLE output)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

# The probe `name` compiles.
function(probe_compiles name body)
  probe_compile("${name}" "${body}" result output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: was refused: ${output}")
  endif()
endfunction()

# The probe `name` does not compile, and the compiler says `sentence` (a regular expression); with
# ONE_ERROR, in its only error.
function(probe_refused name body sentence)
  cmake_parse_arguments(PARSE_ARGV 3 probe "ONE_ERROR" "" "")
  probe_compile("${name}" "${body}" result output)
  string(REGEX MATCHALL "error:" errors "${output}")
  list(LENGTH errors count)
  if(result EQUAL 0 OR NOT output MATCHES "${sentence}" OR (probe_ONE_ERROR AND NOT count EQUAL 1))
    message(FATAL_ERROR "${name}: expected to be refused with \"${sentence}\", got ${count} errors: ${output}")
  endif()
endfunction()
