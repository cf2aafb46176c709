#pragma once

#include "tolvane/common/secret.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Base64 in the standard alphabet (A-Z, a-z, 0-9, "+", "/").
namespace tolvane::base64 {

// With "=" padding to a whole number of four-character groups.
std::string encode(std::span<const std::uint8_t> bytes);
void append(std::string& out, std::span<const std::uint8_t> bytes);

enum class Padding { required, none };

// Strict decoding of padded text: every character belongs to the encoding and the bits after the last
// byte are zero, so each byte string has exactly one text; anything else gives nullopt.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// The same rules with the given padding, into a buffer that is wiped when released (keys), skipping the
// characters of `skipped` wherever they stand (the line breaks of armoured text).
std::optional<SecretBytes> decode_secret(std::string_view text, Padding padding,
                                         std::string_view skipped = {});

} // namespace tolvane::base64
