# A field of a type no rule covers stops the build with one sentence that says what it needs, for reading
# and for writing, instead of pages of template errors.
file(MAKE_DIRECTORY "${WORK}")
set(flags "")
foreach(folder IN LISTS INCLUDES)
  list(APPEND flags "-I${folder}")
endforeach()
set(prelude [=[
#include "tolvane/common/json_fields.hpp"
#include <string>
namespace probe {
struct Opaque {
    int hidden = 0;
};
struct Holder {
    std::string name;
    Opaque opaque;
};
struct Schema {
    static constexpr auto shape(std::type_identity<Holder>) {
        return tolvane::json::shape("struct Holder", tolvane::json::Field{"name", &Holder::name},
                                    tolvane::json::Field{"opaque", &Holder::opaque});
    }
};
} // namespace probe
]=])
function(compile name body sentence)
  file(WRITE "${WORK}/${name}.cpp" "${prelude}${body}\n")
  execute_process(COMMAND "${COMPILER}" -std=c++20 ${flags} -fsyntax-only "${WORK}/${name}.cpp"
                  RESULT_VARIABLE result ERROR_VARIABLE output)
  string(REGEX MATCHALL "error:" errors "${output}")
  list(LENGTH errors count)
  if(result EQUAL 0 OR NOT output MATCHES "${sentence}" OR NOT count EQUAL 1)
    message(FATAL_ERROR "${name}: expected one error saying \"${sentence}\", got ${count}: ${output}")
  endif()
endfunction()
compile(read "auto holder = tolvane::json::read_record<probe::Schema, probe::Holder>(tolvane::json::Value());"
        "a field of this type needs a field list, a from_json, or its schema's read")
compile(write "std::string write(const probe::Holder& holder) { return tolvane::json::record_text<probe::Schema>(holder); }"
        "a field of this type needs a field list, a write, or a to_json")
