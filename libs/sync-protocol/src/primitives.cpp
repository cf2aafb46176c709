#include "tolvane/sync_protocol/primitives.hpp"

#include "tolvane/common/json.hpp"

#include <algorithm>
#include <sodium.h>

namespace tolvane::sync_protocol {
namespace {

[[maybe_unused]] const bool sodium_ready = [] {
    return sodium_init() >= 0;
}();

using Point = std::array<unsigned char, crypto_core_ed25519_BYTES>;

constexpr Point kIdentity{1};

// RFC 8032 decoding: y (the low 255 bits, little-endian) must be below p = 2^255 - 19, an x must exist,
// and x = 0 must not come with the sign bit set (libsodium's decoder lets that one through).
bool decodes_as_point(const Point& p) noexcept {
    bool y_at_least_p = (p[31] & 0x7f) == 0x7f && p[0] >= 0xed;
    for (std::size_t i = 1; y_at_least_p && i < 31; ++i)
        y_at_least_p = p[i] == 0xff;
    if (y_at_least_p)
        return false;
    Point y_only = p;
    y_only[31] &= 0x7f;
    bool sign = (p[31] & 0x80) != 0;
    const Point minus_one{0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    if (sign && (y_only == kIdentity || y_only == minus_one))
        return false; // x = 0 has no negative
    Point sum;
    return crypto_core_ed25519_add(sum.data(), p.data(), kIdentity.data()) == 0;
}

// Small order: [8]P is the neutral point. Three doublings; mixed-order points are not refused here.
bool has_small_order(const Point& p) noexcept {
    Point q = p;
    for (int i = 0; i < 3; ++i) {
        Point doubled;
        if (crypto_core_ed25519_add(doubled.data(), q.data(), q.data()) != 0)
            return false;
        q = doubled;
    }
    return q == kIdentity;
}

} // namespace

bool valid_hex(std::string_view text, std::size_t bytes) noexcept {
    if (text.size() != 2 * bytes)
        return false;
    return hex::is_lower_hex(text);
}

std::string array(std::span<const std::string_view> elements) {
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    for (auto element : elements)
        writer.string(element);
    writer.end_array();
    return out;
}

std::string array(const std::vector<std::string>& elements) {
    std::vector<std::string_view> views(elements.begin(), elements.end());
    return array(std::span<const std::string_view>(views));
}

std::string decimal(std::uint64_t value) {
    return std::to_string(value);
}

std::string digest(Message bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> out;
    crypto_hash_sha256(out.data(), bytes.data(), bytes.size());
    return hex::encode(out);
}

std::string sign(std::span<const unsigned char, kKeySize> secret, Message message) {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
    SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
    crypto_sign_seed_keypair(pk.data(), expanded.data(), secret.data());
    std::array<unsigned char, crypto_sign_BYTES> signature;
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), expanded.data());
    return hex::encode(signature);
}

void verify(std::string_view public_key_hex, Message message, std::string_view signature_hex) {
    if (!valid_hex(public_key_hex, kKeySize))
        throw Error("Invalid hex field");
    Point key;
    auto key_bytes = decode<kKeySize>(public_key_hex);
    std::copy_n(key_bytes.data(), key.size(), key.begin());
    if (!decodes_as_point(key))
        throw Error("signature error");
    if (has_small_order(key))
        throw Error("Weak signing key");
    if (!valid_hex(signature_hex, kSignatureSize))
        throw Error("Invalid hex field");
    auto signature = decode<kSignatureSize>(signature_hex);
    // libsodium 1.0.18's verifier is the strict one: canonical S, R and A not of small order, and the
    // cofactorless equation compared on R's encoding.
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) != 0)
        throw Error("Invalid signature");
}

std::string public_key(std::span<const unsigned char, kKeySize> secret) {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
    SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
    crypto_sign_seed_keypair(pk.data(), expanded.data(), secret.data());
    return hex::encode(pk);
}

} // namespace tolvane::sync_protocol
