#pragma once

#include <string>
#include <string_view>

namespace tolvane::sync_client {

// A JSON reader's sentence with every quoted input text left out ("invalid type: string \"…\", expected
// u64" becomes "invalid type: string, expected u64"): the field, the position and the kinds stay, the
// text read (which may be a key or a token) goes.
std::string without_quoted_input(std::string_view message);

} // namespace tolvane::sync_client
