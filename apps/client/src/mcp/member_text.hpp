#pragma once

#include <optional>
#include <string>
#include <string_view>

// The received text of one member of a JSON object, for values that must go back exactly as they came:
// a value tree turns an integer beyond 64 bits into a rounded floating point number, and rewrites "1.0",
// "1e3" or "-0".
namespace tolvane::app::mcp {

// The value text of the last member named `key` of the JSON object in `object_text`, with the white space
// between tokens left out (the text inside strings is kept byte for byte); nullopt when the object has no
// such member. `object_text` must already have been parsed as a JSON object.
std::optional<std::string> member_text(std::string_view object_text, std::string_view key);

} // namespace tolvane::app::mcp
