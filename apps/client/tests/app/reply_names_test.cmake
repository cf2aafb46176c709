# A command's reply is named to the page by its C++ type (commands::returns<T>): a record with a field list is
# named by the page name its list gives, and a type without one does not compile, so no reply reaches the
# page's typed command list that its printed records do not declare. A row takes that type from what its body
# returns, and a row cannot name one beside its body, so the page's type and the reply cannot disagree.
include("${CMAKE_CURRENT_LIST_DIR}/../../../../cmake/compile_probe.cmake")
set(probe_prelude [=[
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
probe_compiles(listed "auto reply = tolvane::app::commands::returns<std::optional<std::vector<probe::Listed>>>();")
probe_refused(unlisted "auto reply = tolvane::app::commands::returns<probe::Unlisted>();" "needs a field list")
probe_refused(unlisted_in_a_list "auto reply = tolvane::app::commands::returns<std::vector<probe::Unlisted>>();"
              "needs a field list")
probe_compiles(row_from_its_body "auto row = commands::async(\"probe\", {}, commands::args(), probe::listed_body);")
probe_refused(row_from_a_body_without_a_field_list
              "auto row = commands::async(\"probe\", {}, commands::args(), probe::unlisted_body);" "needs a field list")
probe_refused(row_naming_its_reply_beside_its_body
              "auto row = commands::async(\"probe\", {}, commands::args(), commands::returns<probe::Listed>(), probe::listed_body);"
              "no matching function")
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
probe_compiles(argument_with_a_field_list "${argument}${argument_list}${argument_row}")
probe_refused(argument_without_a_field_list "${argument}${argument_row}" "needs a field list")
