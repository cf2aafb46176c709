// Key derivation and authenticated encryption on libsodium.
#include "crypto_support.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/hkdf.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/vault/crypto.hpp"

#include <sodium.h>
#include <system_error>

namespace tolvane::vault::crypto {

void ensure_sodium() {
    // The local static runs sodium_init on the first call only, even with several threads arriving
    // together, and keeps the result. Both 0 (initialised now) and 1 (already initialised) pass; a
    // negative result makes later calls throw too.
    static const int ready = sodium_init();
    if (ready < 0)
        throw Error("Cryptography library unavailable");
}

void secure_random(std::span<unsigned char> out) {
    with_context("secure random source unavailable", [&] { fill_random(out); });
}

// One mutex for the whole process. password_key holds it while Argon2id runs, so parallel unlocks
// queue instead of each claiming kKdfMemoryKib at the same time.
std::mutex& kdf_gate() {
    static std::mutex gate;
    return gate;
}

SecretBytes password_key(std::string_view passphrase, const PasswordWrap& wrap) {
    if (passphrase.size() > kMaxPassphraseBytes)
        throw Error("Passphrase too long");
    // The stored costs are compared, never used: the derivation below runs with the constants, so
    // a wrap asking for other costs is refused before any memory is spent.
    if (wrap.memory_kib != kKdfMemoryKib || wrap.iterations != kKdfIterations || wrap.lanes != kKdfLanes)
        throw Error("Unsupported KDF parameters");
    SecretBytes salt = decode(wrap.salt, kSaltSize);
    ensure_sodium();
    SecretBytes key(kKeySize);
    // libsodium's Argon2id is always version 0x13 with one lane, which is what the file demands.
    // A holder that throws releases the gate (std::mutex is never poisoned); failing to take it at all is
    // the one way the derivation is unavailable.
    std::unique_lock hold(kdf_gate(), std::defer_lock);
    try {
        hold.lock();
    } catch (const std::system_error&) {
        throw Error("KDF unavailable");
    }
    // The memory limit is in bytes, hence KiB times 1024, computed as std::size_t. A nonzero
    // result usually means the memory could not be allocated.
    if (crypto_pwhash_argon2id(key.data(), key.size(), passphrase.data(), passphrase.size(), salt.data(),
                               kKdfIterations, std::size_t{kKdfMemoryKib} * 1024,
                               crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0)
        throw Error("KDF failed");
    return key;
}

SecretBytes derive(const SecretBytes& input_key, std::string_view salt, std::string_view info) {
    try {
        return hkdf::derive(input_key, hkdf::bytes_of(salt), hkdf::bytes_of(info), kKeySize);
    } catch (const Error& e) {
        throw Error("Key derivation failed", e);
    }
}

Ciphertext encrypt(const SecretBytes& key, std::string_view aad, std::string_view plaintext) {
    ensure_sodium();
    unsigned char nonce[kNonceSize];
    // A fresh nonce is drawn for each call, because reusing one with the same key breaks
    // XChaCha20-Poly1305. It is returned beside the ciphertext since decrypt needs it.
    secure_random(nonce);
    std::vector<unsigned char> out(plaintext.size() + kTagSize);
    unsigned long long out_size = 0;
    // The length test must come first: libsodium receives only a pointer and would read past a
    // shorter key.
    if (key.size() != kKeySize ||
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            out.data(), &out_size, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
            reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce, key.data()) != 0)
        throw Error("Encryption failed");
    out.resize(out_size);
    return {hex::encode(nonce), hex::encode(out)};
}

SecretBytes decrypt(const SecretBytes& key, std::string_view aad, const Ciphertext& sealed) {
    SecretBytes nonce = decode(sealed.nonce, kNonceSize);
    auto input = hex::decode(sealed.ciphertext);
    if (!input)
        throw Error("Invalid encrypted field", Error("odd length or a character outside 0-9 and a-f"));
    // A short input, a wrong key size and a failed tag share one message, so the caller cannot
    // tell them apart.
    const auto fail = [] {
        return Error("Incorrect secret or damaged vault");
    };
    // Without this check the subtraction below would wrap around for an input shorter than the
    // tag.
    if (input->size() < kTagSize || key.size() != kKeySize)
        throw fail();
    ensure_sodium();
    SecretBytes out(input->size() - kTagSize);
    unsigned long long out_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            out.data(), &out_size, nullptr, input->data(), input->size(),
            reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nonce.data(), key.data()) != 0)
        throw fail();
    out.resize(out_size);
    return out;
}

} // namespace tolvane::vault::crypto
