#pragma once

#include "tolvane/common/json.hpp"

#include <string>
#include <type_traits>

namespace tolvane::connection_core::files {

// A remote text file as the editor holds it: its canonical path, its whole text and the revision that
// names the state it was read in.
struct TextFile {
    std::string path;
    std::string text;
    std::string revision;
};

std::string to_json(const TextFile& file);
json::PageRecord page_record(std::type_identity<TextFile>);

} // namespace tolvane::connection_core::files
