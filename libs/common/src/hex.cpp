#include "tolvane/common/hex.hpp"

#include <array>

namespace tolvane::hex {
namespace {
constexpr char kDigits[] = "0123456789abcdef";
constexpr unsigned char kInvalid = 0xff;

// Digit values by byte; kInvalid for everything but "0123456789abcdef". A table instead of range tests:
// random digits make those branches unpredictable, and vault payloads are megabytes of them.
constexpr std::array<unsigned char, 256> kValues = [] {
    std::array<unsigned char, 256> values{};
    values.fill(kInvalid);
    for (unsigned char d = 0; d < 16; ++d)
        values[static_cast<unsigned char>(kDigits[d])] = d;
    return values;
}();

unsigned char value_of(char c) noexcept {
    return kValues[static_cast<unsigned char>(c)];
}

template <class Out> std::optional<Out> decode_into(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    Out out;
    out.resize(text.size() / 2);
    // One pass: any invalid digit sets the high bit of `seen`.
    unsigned char seen = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char high = value_of(text[2 * i]), low = value_of(text[2 * i + 1]);
        seen |= high | low;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    if (seen & 0x80)
        return std::nullopt;
    return out;
}
} // namespace

std::string encode(std::span<const unsigned char> bytes) {
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

bool is_lower_hex(std::string_view text) noexcept {
    unsigned char seen = 0;
    for (char c : text)
        seen |= value_of(c);
    return (seen & 0x80) == 0;
}

std::optional<std::vector<unsigned char>> decode(std::string_view text) {
    return decode_into<std::vector<unsigned char>>(text);
}

std::optional<SecretBytes> decode_secret(std::string_view text) {
    return decode_into<SecretBytes>(text);
}

} // namespace tolvane::hex
