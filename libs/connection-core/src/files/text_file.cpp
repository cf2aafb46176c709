#include "tolvane/connection_core/files/text_file.hpp"

#include "tolvane/common/json.hpp"

namespace tolvane::connection_core::files {

std::string to_json(const TextFile& file) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("path").string(file.path).key("text").string(file.text);
    w.key("revision").string(file.revision).end_object();
    return out;
}

} // namespace tolvane::connection_core::files
