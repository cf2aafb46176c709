#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::connection_core::files {

inline constexpr std::size_t kMaxText = 1'048'576;

// At most 1 MiB ("Text editor limit is 1 MiB"), then every character a tab, line feed, carriage return or
// at least U+0020 and outside U+007F..U+009F ("Binary files cannot be opened in the text editor").
void validate_text(std::string_view text);

} // namespace tolvane::connection_core::files
