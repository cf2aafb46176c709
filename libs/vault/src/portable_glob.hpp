#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane::vault::portable {

// Pieces between stars up to this length are searched bit-parallel in one pass over the text; longer ones
// (no Host pattern the OpenSSH reader accepts is that long) fall back to a plain search.
inline constexpr std::size_t kMaxLinearPieceBytes = 128;

// Whole-text OpenSSH Host pattern match: "*" matches any run of bytes (none included), "?" exactly one
// byte, every other byte itself with ASCII letters compared without regard to case. The pieces between
// stars are placed left to right, each at its leftmost fit, and each search is one pass over the text, so
// a match costs time linear in the text and the pattern however the stars fall.
bool glob_matches(std::string_view pattern, std::string_view text) noexcept;

} // namespace tolvane::vault::portable
