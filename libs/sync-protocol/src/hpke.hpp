#pragma once

#include "tolvane/common/secret.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <array>
#include <span>
#include <string_view>

// HPKE (RFC 9180) base mode with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and ChaCha20Poly1305, composed
// from libsodium. Private to the library: the key transfer is its only user, and the sender setup with a
// caller-chosen ephemeral input exists for the RFC's test vectors alone.
namespace tolvane::sync_protocol::hpke {

using Bytes = std::span<const unsigned char>;
using PublicKey = std::array<unsigned char, 32>;

inline constexpr std::size_t kTagSize = 16;

struct KeyPair {
    SecretArray<32> secret;
    PublicKey public_key;
};

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256).
KeyPair derive_key_pair(Bytes ikm);

struct Encapsulated {
    SecretArray<32> shared_secret;
    PublicKey enc;
};

// Encap with the ephemeral key pair derived from `ikm_ephemeral`; Decap. An all-zero Diffie-Hellman result
// fails with "Key transfer failed".
Encapsulated encap(const PublicKey& recipient, Bytes ikm_ephemeral);
SecretArray<32> decap(const PublicKey& enc, std::span<const unsigned char, 32> recipient_secret);

// The context of one message exchange in base mode: the key schedule's key and base nonce. Only the first
// message (sequence number 0) is ever sealed or opened, and a context serves one message only.
class Context {
public:
    Context(SecretArray<32> key, SecretArray<12> base_nonce)
        : key_(std::move(key))
        , base_nonce_(std::move(base_nonce)) {}

    const SecretArray<32>& key() const noexcept { return key_; }
    const SecretArray<12>& base_nonce() const noexcept { return base_nonce_; }

    // Fails with "Key transfer failed" when the context was used already or, for open, when authentication
    // fails.
    std::vector<unsigned char> seal(Bytes aad, Bytes plaintext);
    SecretBytes open(Bytes aad, Bytes ciphertext);

private:
    void use_once();

    SecretArray<32> key_;
    SecretArray<12> base_nonce_;
    bool used_ = false;
};

Context key_schedule(std::span<const unsigned char, 32> shared_secret, Bytes info);

struct Sender {
    PublicKey enc;
    Context context;
};

// SetupBaseS with a fresh ephemeral key from the secure random source.
Sender setup_sender(const PublicKey& recipient, Bytes info);
// SetupBaseS with a fixed ephemeral input: for the RFC's test vectors only.
Sender setup_sender_with_ephemeral(const PublicKey& recipient, Bytes info, Bytes ikm_ephemeral);
// SetupBaseR.
Context setup_receiver(const PublicKey& enc, std::span<const unsigned char, 32> recipient_secret, Bytes info);

} // namespace tolvane::sync_protocol::hpke
