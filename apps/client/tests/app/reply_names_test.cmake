# A command's reply is named to the page by its C++ type (commands::returns<T>): a record with a field list is
# named by the page name its list gives, and a type without one does not compile, so no reply reaches the
# page's typed command list that its printed records do not declare. A row takes that type from what its body
# returns, and a row cannot name one beside its body, so the page's type and the reply cannot disagree.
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
tolvane::Awaitable<Listed> listed_body(const tolvane::app::Context& context);
tolvane::Awaitable<Unlisted> unlisted_body(const tolvane::app::Context& context);
} // namespace probe
using namespace tolvane::app;
]=])
function(compile name body expect_ok)
  set(refusal "needs a field list")
  if(ARGC GREATER 3)
    set(refusal "${ARGV3}")
  endif()
  file(WRITE "${WORK}/${name}.cpp" "${prelude}${body}\n")
  execute_process(COMMAND "${COMPILER}" -std=c++20 ${flags} -fsyntax-only "${WORK}/${name}.cpp"
                  RESULT_VARIABLE result ERROR_VARIABLE output)
  if(expect_ok AND NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: a reply with a field list was refused: ${output}")
  elseif(NOT expect_ok AND (result EQUAL 0 OR NOT output MATCHES "${refusal}"))
    message(FATAL_ERROR "${name}: compiled, or failed for another reason than \"${refusal}\": ${output}")
  endif()
endfunction()
compile(listed "auto reply = tolvane::app::commands::returns<std::optional<std::vector<probe::Listed>>>();" TRUE)
compile(unlisted "auto reply = tolvane::app::commands::returns<probe::Unlisted>();" FALSE)
compile(unlisted_in_a_list "auto reply = tolvane::app::commands::returns<std::vector<probe::Unlisted>>();" FALSE)
compile(row_from_its_body "auto row = commands::async(\"probe\", {}, commands::args(), probe::listed_body);" TRUE)
compile(row_from_a_body_without_a_field_list
        "auto row = commands::async(\"probe\", {}, commands::args(), probe::unlisted_body);" FALSE)
compile(row_naming_its_reply_beside_its_body
        "auto row = commands::async(\"probe\", {}, commands::args(), commands::returns<probe::Listed>(), probe::listed_body);"
        FALSE "no matching function")
# An argument is named to the page by the type it is read as, the same way: a record that reads itself needs
# a field list too.
set(argument [=[
struct Argument {
    std::uint32_t count = 0;
    static Argument read(const tolvane::json::Value& value);
};
tolvane::Awaitable<probe::Listed> takes_argument(const Context& context, Argument argument);
]=])
set(argument_list [=[
struct ArgumentSchema {
    static constexpr auto shape(std::type_identity<Argument>) {
        return tolvane::json::shape("struct Argument", tolvane::json::Field{"count", &Argument::count});
    }
};
tolvane::json::PageRecord page_record(std::type_identity<Argument>) {
    return tolvane::json::PageRecord::of<ArgumentSchema, Argument>();
}
]=])
set(argument_row
    "auto row = commands::async(\"probe\", {}, commands::args(arguments::Required<Argument>{\"argument\"}), takes_argument);")
compile(argument_with_a_field_list "${argument}${argument_list}${argument_row}" TRUE)
compile(argument_without_a_field_list "${argument}${argument_row}" FALSE)
