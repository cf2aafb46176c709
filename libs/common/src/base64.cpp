#include "tolvane/common/base64.hpp"

#include <algorithm>
#include <openssl/evp.h>
#include <sodium.h>

namespace tolvane::base64 {

namespace {

int variant(Padding padding) noexcept {
    return padding == Padding::required ? sodium_base64_VARIANT_ORIGINAL
                                        : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
}

// libsodium finds a skipped character with strchr, which also matches the terminating NUL: text holding a
// NUL is refused before it gets there, or the NUL would pass as skipped.
template <class Bytes>
std::optional<Bytes> decode_into(std::string_view text, Padding padding, std::string_view skipped) {
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string skip(skipped);
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(),
                          skip.empty() ? nullptr : skip.c_str(), &length, nullptr, variant(padding)) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    append(out, bytes);
    return out;
}

// Encoding runs on OpenSSL's table coder: the terminal's output crosses to the page as Base64, and
// libsodium's constant-time coder takes several times as long for it. Nothing secret is encoded; decoding,
// which reads keys, stays on libsodium.
void append(std::string& out, std::span<const std::uint8_t> bytes) {
    // Whole groups of three bytes per call, each call's length well inside an int.
    constexpr std::size_t kChunk = 3 << 20;
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4 + 1);
    while (!bytes.empty()) {
        const std::size_t take = std::min(bytes.size(), kChunk);
        const std::size_t start = out.size();
        // The coder writes a NUL after the text.
        out.resize(start + (take + 2) / 3 * 4 + 1);
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                            bytes.data(), static_cast<int>(take));
        out.resize(start + static_cast<std::size_t>(written));
        bytes = bytes.subspan(take);
    }
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    return decode_into<std::vector<std::uint8_t>>(text, Padding::required, {});
}

std::optional<SecretBytes> decode_secret(std::string_view text, Padding padding, std::string_view skipped) {
    return decode_into<SecretBytes>(text, padding, skipped);
}

} // namespace tolvane::base64
