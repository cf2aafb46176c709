#pragma once

#include <string>

namespace tolvane::connection_core::files {

// A remote text file as the editor holds it: its canonical path, its whole text and the revision that
// names the state it was read in.
struct TextFile {
    std::string path;
    std::string text;
    std::string revision;
};

// {"path","text","revision"} in this order.
std::string to_json(const TextFile& file);

} // namespace tolvane::connection_core::files
