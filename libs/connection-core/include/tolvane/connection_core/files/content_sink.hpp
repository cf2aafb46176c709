#pragma once

#include <functional>
#include <span>

namespace tolvane::connection_core::files {

// Told each run of a file's content as it joins the assembled bytes, in offset order from 0, so a caller
// can use the data while the rest arrives. Only a read that ends without error is the file's content.
using ContentSink = std::function<void(std::span<const unsigned char>)>;

} // namespace tolvane::connection_core::files
