/*
 * Derives keys with HKDF over HMAC-SHA-256. extract() condenses the input key and salt into one
 * pseudorandom key, expand() stretches that to the wanted length, bound to `info`, and derive()
 * chains the two.
 */
#include "tolvane/common/hkdf.hpp"

#include "tolvane/common/error.hpp"

#include <algorithm>
#include <sodium.h>

namespace tolvane::hkdf {
namespace {

// Wipes the HMAC state however the computation ends.
struct HmacState {
    crypto_auth_hmacsha256_state state;
    ~HmacState() { sodium_memzero(&state, sizeof state); }
};

} // namespace

SecretBytes extract(Bytes salt, Bytes input_key) {
    static const unsigned char kZeroSalt[kHashSize] = {};
    if (salt.empty())
        salt = Bytes(kZeroSalt, sizeof kZeroSalt);
    SecretBytes prk(kHashSize);
    HmacState hmac;
    crypto_auth_hmacsha256_init(&hmac.state, salt.data(), salt.size());
    crypto_auth_hmacsha256_update(&hmac.state, input_key.data(), input_key.size());
    crypto_auth_hmacsha256_final(&hmac.state, prk.data());
    return prk;
}

SecretBytes expand(Bytes pseudorandom_key, Bytes info, std::size_t length) {
    // The block counter is fed to the HMAC as a single byte, so the output length must be bounded.
    // A length of zero skips the loop and gives an empty result.
    if (length > kMaxOutput || pseudorandom_key.size() < kHashSize)
        throw Error("Key derivation failed");
    SecretBytes okm(length);
    SecretBytes block(kHashSize);
    std::size_t filled = 0;
    for (unsigned counter = 1; filled < length; ++counter) {
        HmacState hmac;
        crypto_auth_hmacsha256_init(&hmac.state, pseudorandom_key.data(), pseudorandom_key.size());
        // Each block after the first starts from the one before it, which must be read before the
        // final call overwrites it.
        if (counter > 1)
            crypto_auth_hmacsha256_update(&hmac.state, block.data(), block.size());
        crypto_auth_hmacsha256_update(&hmac.state, info.data(), info.size());
        const unsigned char c = static_cast<unsigned char>(counter);
        crypto_auth_hmacsha256_update(&hmac.state, &c, 1);
        crypto_auth_hmacsha256_final(&hmac.state, block.data());
        // The last block may be used in part: for 42 bytes, the first gives 32 and the second 10.
        std::size_t take = std::min(kHashSize, length - filled);
        std::copy_n(block.begin(), take, okm.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += take;
    }
    return okm;
}

SecretBytes derive(Bytes input_key, Bytes salt, Bytes info, std::size_t length) {
    // extract() takes the salt first, unlike this function; both have the same type, so swapped
    // arguments would still compile.
    SecretBytes prk = extract(salt, input_key);
    return expand(prk, info, length);
}

} // namespace tolvane::hkdf
