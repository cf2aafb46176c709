# A field of a type no rule covers stops the build with one sentence that says what it needs, for reading
# and for writing, instead of pages of template errors.
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/compile_probe.cmake")
set(probe_prelude [=[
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
probe_refused(read "auto holder = tolvane::json::read_record<probe::Schema, probe::Holder>(tolvane::json::Value());"
              "a field of this type needs a field list, a from_json, or its schema's read" ONE_ERROR)
probe_refused(write "std::string write(const probe::Holder& holder) { return tolvane::json::record_text<probe::Schema>(holder); }"
              "a field of this type needs a field list, a write, or a to_json" ONE_ERROR)
