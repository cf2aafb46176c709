/*
 * Derives a shared secret from an X25519 exchange, expands it into a key and nonce, and encrypts
 * or decrypts a single message with them. The sender runs encap() and the receiver decap(); both
 * hash the same exchange result and the same two public keys, so they reach the same secret.
 * key_schedule() then mixes in `info`, which must match on both sides or opening fails. Every HKDF
 * call goes through the labeled helpers, which keep the derivations apart.
 */
#include "hpke.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/hkdf.hpp"

#include <algorithm>
#include <sodium.h>

namespace tolvane::sync_protocol::hpke {
namespace kdf = tolvane::hkdf;
namespace {

// The suite bytes enter each labeled derivation: this one for the key exchange steps, the longer
// one for the key schedule. Changing a byte in either changes the derived keys, so both peers must
// agree on them.
constexpr unsigned char kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr unsigned char kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersion = "HPKE-v1";
constexpr unsigned char kModeBase = 0x00;

// One message for a failed exchange, a reused context, a short ciphertext and a failed
// authentication, so callers cannot tell these cases apart.
[[noreturn]] void fail() {
    throw Error("Key transfer failed");
}

void append(SecretBytes& out, Bytes bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void append(SecretBytes& out, std::string_view text) {
    append(out, bytes_of(text));
}

// HKDF input is version, suite, label and ikm joined in that order. For "eae_prk" with a 32-byte
// exchange result that makes 7 + 5 + 7 + 32 = 51 bytes.
SecretBytes labeled_extract(Bytes suite, Bytes salt, std::string_view label, Bytes ikm) {
    SecretBytes labeled_ikm;
    append(labeled_ikm, kVersion);
    append(labeled_ikm, suite);
    append(labeled_ikm, label);
    append(labeled_ikm, ikm);
    return kdf::extract(salt, labeled_ikm);
}

SecretBytes labeled_expand(Bytes suite, Bytes prk, std::string_view label, Bytes info, std::size_t length) {
    SecretBytes labeled_info;
    // The output length comes first as two big-endian bytes: 32 gives 00 20 and 12 gives 00 0c. A
    // length above 65535 would not fit in this prefix.
    labeled_info.push_back(static_cast<unsigned char>(length >> 8));
    labeled_info.push_back(static_cast<unsigned char>(length & 0xff));
    append(labeled_info, kVersion);
    append(labeled_info, suite);
    append(labeled_info, label);
    append(labeled_info, info);
    return kdf::expand(prk, labeled_info, length);
}

// The input must hold at least N bytes, as no size is checked here; callers pass N as the expand
// length.
template <std::size_t N> SecretArray<N> to_array(const SecretBytes& bytes) {
    SecretArray<N> out;
    std::copy_n(bytes.begin(), N, out.data());
    return out;
}

SecretArray<32> diffie_hellman(std::span<const unsigned char, 32> secret, const PublicKey& peer) {
    SecretArray<32> shared;
    // libsodium reports failure when the result is all zero, which a small-order peer key causes.
    // fail() throws, so the wipe has to come first.
    if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer.data()) != 0) {
        shared.wipe();
        fail();
    }
    return shared;
}

SecretArray<32> extract_and_expand(const SecretArray<32>& dh, const PublicKey& enc,
                                   const PublicKey& recipient) {
    // Encapsulated key first, recipient key second. Binding both ties the secret to this pair of
    // keys, and swapping them on one side would give the two sides different secrets.
    std::array<unsigned char, 64> kem_context;
    std::copy(enc.begin(), enc.end(), kem_context.begin());
    std::copy(recipient.begin(), recipient.end(), kem_context.begin() + 32);
    auto prk = labeled_extract(kKemSuite, {}, "eae_prk", dh.span());
    return to_array<32>(labeled_expand(kKemSuite, prk, "shared_secret", kem_context, 32));
}

} // namespace

// Deterministic: the same ikm gives the same pair, so the ikm must be as secret and as random as
// the key itself.
KeyPair derive_key_pair(Bytes ikm) {
    auto prk = labeled_extract(kKemSuite, {}, "dkp_prk", ikm);
    KeyPair pair{to_array<32>(labeled_expand(kKemSuite, prk, "sk", {}, 32)), {}};
    // X25519 clamps the scalar during multiplication, so the expanded bytes serve as the secret
    // key unchanged.
    crypto_scalarmult_curve25519_base(pair.public_key.data(), pair.secret.data());
    return pair;
}

Encapsulated encap(const PublicKey& recipient, Bytes ikm_ephemeral) {
    KeyPair ephemeral = derive_key_pair(ikm_ephemeral);
    SecretArray<32> dh = diffie_hellman(ephemeral.secret.span(), recipient);
    return Encapsulated{extract_and_expand(dh, ephemeral.public_key, recipient), ephemeral.public_key};
}

SecretArray<32> decap(const PublicKey& enc, std::span<const unsigned char, 32> recipient_secret) {
    SecretArray<32> dh = diffie_hellman(recipient_secret, enc);
    PublicKey recipient;
    // The receiver holds only its secret key, so it recomputes the public key that the sender
    // hashed into the context.
    crypto_scalarmult_curve25519_base(recipient.data(), recipient_secret.data());
    return extract_and_expand(dh, enc, recipient);
}

Context key_schedule(std::span<const unsigned char, 32> shared_secret, Bytes info) {
    // Base mode has no pre-shared key, so its id is empty here and the key input of "secret" below
    // is empty as well.
    auto psk_id_hash = labeled_extract(kHpkeSuite, {}, "psk_id_hash", {});
    auto info_hash = labeled_extract(kHpkeSuite, {}, "info_hash", info);
    SecretBytes key_schedule_context;
    // The context is the mode byte and two 32-byte hashes, 65 bytes in all.
    key_schedule_context.push_back(kModeBase);
    append(key_schedule_context, psk_id_hash);
    append(key_schedule_context, info_hash);
    // The shared secret goes in as the salt, not as the input key material.
    auto secret = labeled_extract(kHpkeSuite, shared_secret, "secret", {});
    auto key = labeled_expand(kHpkeSuite, secret, "key", key_schedule_context, 32);
    auto nonce = labeled_expand(kHpkeSuite, secret, "base_nonce", key_schedule_context, 12);
    return Context(to_array<32>(key), to_array<12>(nonce));
}

void Context::use_once() {
    if (used_)
        fail();
    // Set before the cipher runs, so a failed open() uses the context up as well. The flag is
    // shared: a context that has sealed cannot open either.
    used_ = true;
}

std::vector<unsigned char> Context::seal(Bytes aad, Bytes plaintext) {
    use_once();
    std::vector<unsigned char> out(plaintext.size() + kTagSize);
    unsigned long long written = 0;
    // The base nonce is used as it is, since combining it with sequence number 0 would leave it
    // unchanged. A second message under this key would repeat the nonce, hence use_once().
    if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                                  aad.data(), aad.size(), nullptr, base_nonce_.data(),
                                                  key_.data()) != 0)
        fail();
    out.resize(written);
    return out;
}

SecretBytes Context::open(Bytes aad, Bytes ciphertext) {
    use_once();
    // Without this check the subtraction below would wrap around for inputs shorter than the tag.
    // Exactly 16 bytes is allowed and opens to an empty plaintext.
    if (ciphertext.size() < kTagSize)
        fail();
    SecretBytes out(ciphertext.size() - kTagSize);
    unsigned long long written = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                  ciphertext.size(), aad.data(), aad.size(),
                                                  base_nonce_.data(), key_.data()) != 0)
        fail();
    out.resize(written);
    return out;
}

Sender setup_sender_with_ephemeral(const PublicKey& recipient, Bytes info, Bytes ikm_ephemeral) {
    Encapsulated encapsulated = encap(recipient, ikm_ephemeral);
    return Sender{encapsulated.enc, key_schedule(encapsulated.shared_secret.span(), info)};
}

Sender setup_sender(const PublicKey& recipient, Bytes info) {
    // Fresh randomness for each call gives each message its own key, even for the same recipient
    // and info.
    auto ikm = random<32>();
    return setup_sender_with_ephemeral(recipient, info, ikm.span());
}

Context setup_receiver(const PublicKey& enc, std::span<const unsigned char, 32> recipient_secret,
                       Bytes info) {
    SecretArray<32> shared_secret = decap(enc, recipient_secret);
    return key_schedule(shared_secret.span(), info);
}

} // namespace tolvane::sync_protocol::hpke
