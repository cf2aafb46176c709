#pragma once

#include "tolvane/common/secret.hpp"

#include <cstddef>
#include <span>
#include <string_view>

// HKDF-SHA256 (RFC 5869) on libsodium's HMAC-SHA256; libsodium 1.0.18 has no HKDF of its own.
namespace tolvane::hkdf {

using Bytes = std::span<const unsigned char>;

inline constexpr std::size_t kHashSize = 32;
// RFC 5869 allows at most 255 blocks of output.
inline constexpr std::size_t kMaxOutput = 255 * kHashSize;

inline Bytes bytes_of(std::string_view text) noexcept {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// PRK = HMAC-SHA256(key = salt, message = input key material). An empty salt means 32 zero bytes (the
// same HMAC key once padded).
SecretBytes extract(Bytes salt, Bytes input_key);

// OKM of `length` bytes from a pseudorandom key. A `length` over kMaxOutput, or a key shorter than 32
// bytes, fails with "Key derivation failed".
SecretBytes expand(Bytes pseudorandom_key, Bytes info, std::size_t length);

// extract, then expand.
SecretBytes derive(Bytes input_key, Bytes salt, Bytes info, std::size_t length);

} // namespace tolvane::hkdf
