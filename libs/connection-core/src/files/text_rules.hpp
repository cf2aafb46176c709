#pragma once

#include "tolvane/connection_core/sftp/wire.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::connection_core::files {

inline constexpr std::size_t kMaxText = 1'048'576;

// At most 1 MiB ("Text editor limit is 1 MiB"), then every character a tab, line feed, carriage return or
// at least U+0020 and outside U+007F..U+009F ("Binary files cannot be opened in the text editor").
void validate_text(std::string_view text);

// The bytes as text, unchanged: valid UTF-8 ("File is not valid UTF-8 text") that passes `validate_text`.
std::string decode_text(std::string_view bytes);

// A regular file, not a link ("Text editing requires a regular file; symlinks are not supported"), with a
// size of at most 1 MiB ("Text editor limit is 1 MiB").
void regular_text_attrs(const sftp::Attributes& attrs);

// Size, owner, group, mode and modification time each absent on both sides or equal; the access time
// plays no part.
bool same_text_attrs(const sftp::Attributes& a, const sftp::Attributes& b) noexcept;

} // namespace tolvane::connection_core::files
