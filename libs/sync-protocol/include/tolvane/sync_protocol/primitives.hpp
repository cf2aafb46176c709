#pragma once

#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/secret.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The encodings and signing primitives every sync record shares: strict lowercase hex of fixed sizes, the
// canonical transcript encoding, SHA-256 digests and strict Ed25519. All functions are pure apart from the
// secure random source.
namespace tolvane::sync_protocol {

// Byte sizes of the fixed hex kinds.
inline constexpr std::size_t kIdentifierSize = 16;
inline constexpr std::size_t kKeySize = 32;       // Ed25519 and X25519 keys, digests, encapsulated keys
inline constexpr std::size_t kSignatureSize = 64; // Ed25519 signatures
inline constexpr std::size_t kSyncKeysSize = 64;  // content key followed by the vault authorization secret
inline constexpr std::size_t kSealedKeysSize = 80;

using Message = std::span<const unsigned char>;

inline Message bytes_of(std::string_view text) noexcept {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// N bytes held inline and overwritten with zeros when released; a move leaves the source zeroed.
template <std::size_t N> class SecretArray {
public:
    SecretArray() noexcept = default;
    SecretArray(const SecretArray&) noexcept = default;
    SecretArray& operator=(const SecretArray&) noexcept = default;
    SecretArray(SecretArray&& other) noexcept
        : bytes_(other.bytes_) {
        other.wipe();
    }
    SecretArray& operator=(SecretArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~SecretArray() { wipe(); }

    unsigned char* data() noexcept { return bytes_.data(); }
    const unsigned char* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    unsigned char& operator[](std::size_t i) noexcept { return bytes_[i]; }
    const unsigned char& operator[](std::size_t i) const noexcept { return bytes_[i]; }
    std::span<unsigned char, N> span() noexcept { return bytes_; }
    std::span<const unsigned char, N> span() const noexcept { return bytes_; }
    void wipe() noexcept { secure_wipe(bytes_.data(), N); }

    // Constant time: which byte differs first never shows in the time taken.
    friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
        return secure_equal(a.bytes_.data(), b.bytes_.data(), N);
    }

private:
    std::array<unsigned char, N> bytes_{};
};

// Whether `text` is the hex form of exactly `bytes` bytes: length 2 * bytes, characters 0-9 and a-f only.
bool valid_hex(std::string_view text, std::size_t bytes) noexcept;

// N bytes from exactly 2 * N lowercase hex digits; anything else fails with "Invalid hex field".
template <std::size_t N> SecretArray<N> decode(std::string_view text) {
    if (!valid_hex(text, N))
        throw Error("Invalid hex field");
    SecretArray<N> out;
    auto digit = [](char c) {
        return c <= '9' ? c - '0' : c - 'a' + 10;
    };
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<unsigned char>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    return out;
}

// N bytes from the system's secure random source; fails with "Random source unavailable" (the buffer is
// wiped first).
template <std::size_t N> SecretArray<N> random() {
    SecretArray<N> out;
    try {
        fill_random(out.span());
    } catch (const Error&) {
        out.wipe();
        throw;
    }
    return out;
}

// The canonical transcript encoding: a compact JSON array of JSON strings in UTF-8.
std::string array(std::span<const std::string_view> elements);
inline std::string array(std::initializer_list<std::string_view> elements) {
    return array(std::span<const std::string_view>(elements.begin(), elements.size()));
}
std::string array(const std::vector<std::string>& elements);

// A number as transcript text: decimal digits, no sign, no leading zeros.
std::string decimal(std::uint64_t value);

// SHA-256 as 64 lowercase hex characters.
std::string digest(Message bytes);
inline std::string digest(std::string_view bytes) {
    return digest(bytes_of(bytes));
}

// Pure Ed25519 (RFC 8032) over `message` with a 32-byte seed; 128 lowercase hex characters.
std::string sign(std::span<const unsigned char, kKeySize> secret, Message message);
inline std::string sign(std::span<const unsigned char, kKeySize> secret, std::string_view message) {
    return sign(secret, bytes_of(message));
}

// Strict Ed25519 verification. Checks, in order: the key's hex form ("Invalid hex field"), that it decodes
// as a curve point ("signature error"), that it is not of small order ("Weak signing key"), the signature's
// hex form ("Invalid hex field"), then the signature itself ("Invalid signature").
void verify(std::string_view public_key_hex, Message message, std::string_view signature_hex);
inline void verify(std::string_view public_key_hex, std::string_view message,
                   std::string_view signature_hex) {
    verify(public_key_hex, bytes_of(message), signature_hex);
}

// The Ed25519 public key of a 32-byte seed, as 64 lowercase hex characters.
std::string public_key(std::span<const unsigned char, kKeySize> secret);

} // namespace tolvane::sync_protocol
