/*
 * Gives TextFile its JSON form from a single field list, which the writer and the page record
 * share, so the two cannot differ in names or order.
 */
#include "tolvane/connection_core/files/text_file.hpp"

#include "tolvane/common/json_fields.hpp"

namespace tolvane::connection_core::files {

namespace {

struct TextFileSchema {
    // The argument carries only the type; no TextFile is needed.
    static constexpr auto shape(std::type_identity<TextFile>) {
        using json::Field;
        return json::shape("struct TextFile", Field{"path", &TextFile::path}, Field{"text", &TextFile::text},
                           Field{"revision", &TextFile::revision});
    }
};

} // namespace

std::string to_json(const TextFile& file) {
    return json::record_text<TextFileSchema>(file);
}

json::PageRecord page_record(std::type_identity<TextFile>) {
    return json::PageRecord::of<TextFileSchema, TextFile>();
}

} // namespace tolvane::connection_core::files
