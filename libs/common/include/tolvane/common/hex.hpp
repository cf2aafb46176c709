#pragma once

#include "tolvane/common/secret.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::hex {

// Lowercase hexadecimal, high half of each byte first.
std::string encode(std::span<const unsigned char> bytes);
inline std::string encode(std::string_view bytes) {
    return encode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// True when every character is one of "0123456789abcdef" (uppercase is refused).
bool is_lower_hex(std::string_view text) noexcept;

// Strict decoding: an odd length or any character outside "0123456789abcdef" gives nullopt.
std::optional<std::vector<unsigned char>> decode(std::string_view text);

// The same, into a buffer that is wiped when released (for keys and other secret values).
std::optional<SecretBytes> decode_secret(std::string_view text);

} // namespace tolvane::hex
