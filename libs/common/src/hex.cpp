#include "tolvane/common/hex.hpp"

namespace tolvane::hex {
namespace {
constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

template <class Out> std::optional<Out> decode_into(std::string_view text) {
    if (text.size() % 2 != 0 || !is_lower_hex(text))
        return std::nullopt;
    Out out;
    out.resize(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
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
    for (char c : text)
        if (digit_value(c) < 0)
            return false;
    return true;
}

std::optional<std::vector<unsigned char>> decode(std::string_view text) {
    return decode_into<std::vector<unsigned char>>(text);
}

std::optional<SecretBytes> decode_secret(std::string_view text) {
    return decode_into<SecretBytes>(text);
}

} // namespace tolvane::hex
