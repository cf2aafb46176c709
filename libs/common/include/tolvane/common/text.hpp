#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::text {

// Decodes the UTF-8 scalar at `pos`; returns nullopt for ill-formed input. `pos` advances past it.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& pos) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

// Number of Unicode scalar values (characters) in valid UTF-8.
std::size_t scalar_count(std::string_view s) noexcept;

// Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c) noexcept;

bool has_control(std::string_view s) noexcept;

// Unicode general category Cf: the bidirectional controls, zero-width characters and other format
// characters, which change how text reads without showing themselves.
bool is_format(char32_t c) noexcept;

// True when `s` holds a format character or is not well-formed UTF-8.
bool has_format(std::string_view s) noexcept;

// `s` with each control, format character and line or paragraph separator written as its code point,
// "<U+202E>", as the interface shows names from outside; ill-formed bytes become U+FFFD.
std::string marked(std::string_view s);

// `s` without White_Space at either end.
std::string_view trim_white_space(std::string_view s) noexcept;

// The text-field rule: at most `max_bytes` bytes, not blank unless `blank_allowed`, no control characters.
bool valid_text_field(std::string_view s, std::size_t max_bytes, bool blank_allowed) noexcept;

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8(std::string_view s, std::size_t max_bytes) noexcept;

// `s` with the ASCII letters A-Z made lowercase and every other byte kept (scheme, host and header names).
std::string lower_ascii(std::string_view s);

// How bytes that are not well-formed UTF-8 become U+FFFD when they are read as text. Each reader names the
// rule it uses, so the same bytes read the same wherever that rule applies.
enum class Replacement {
    // One U+FFFD for each byte that does not begin a well-formed sequence.
    each_byte,
    // One U+FFFD for each maximal ill-formed subpart: the longest beginning of a well-formed sequence, or a
    // single byte where none begins (the practice the Unicode standard recommends).
    each_maximal_subpart,
};

// `bytes` as UTF-8 text: well-formed sequences kept as they are, everything else replaced under `rule`.
std::string lossy_utf8(std::string_view bytes, Replacement rule);

} // namespace tolvane::text
