# The command table names a reply by its C++ type (commands::returns<T>): a record with a field list is
# named by the page name its list gives, and a type without one does not compile, so no reply reaches the
# page's typed command list that its printed records do not declare.
file(MAKE_DIRECTORY "${WORK}")
set(flags "")
foreach(folder IN LISTS INCLUDES)
  list(APPEND flags "-I${folder}")
endforeach()
set(prelude [=[
#include "tolvane/app/core/commands.hpp"
#include <cstdint>
#include <optional>
#include <vector>
namespace probe {
struct Listed {
    std::uint32_t count = 0;
};
struct Unlisted {
    std::uint32_t count = 0;
};
struct Schema {
    static constexpr auto shape(std::type_identity<Listed>) {
        return tolvane::json::shape("struct Listed", tolvane::json::Field{"count", &Listed::count});
    }
};
inline tolvane::json::PageRecord page_record(std::type_identity<Listed>) {
    return tolvane::json::PageRecord::of<Schema, Listed>();
}
} // namespace probe
]=])
function(compile name body expect_ok)
  file(WRITE "${WORK}/${name}.cpp" "${prelude}${body}\n")
  execute_process(COMMAND "${COMPILER}" -std=c++20 ${flags} -fsyntax-only "${WORK}/${name}.cpp"
                  RESULT_VARIABLE result ERROR_VARIABLE output)
  if(expect_ok AND NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: a reply with a field list was refused: ${output}")
  elseif(NOT expect_ok AND (result EQUAL 0 OR NOT output MATCHES "needs a field list"))
    message(FATAL_ERROR "${name}: a reply without a field list was named: ${output}")
  endif()
endfunction()
compile(listed "auto reply = tolvane::app::commands::returns<std::optional<std::vector<probe::Listed>>>();" TRUE)
compile(unlisted "auto reply = tolvane::app::commands::returns<probe::Unlisted>();" FALSE)
compile(unlisted_in_a_list "auto reply = tolvane::app::commands::returns<std::vector<probe::Unlisted>>();" FALSE)
