#pragma once

#include "tolvane/sync_protocol/grant.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <span>
#include <string_view>

// Passing the sync keys (content key, then the vault authorization secret) to another device: HPKE base
// mode (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, ChaCha20Poly1305) to the enrollment's exchange key, with
// the grant's context as associated data so an envelope cannot move to another grant, device or epoch.
namespace tolvane::sync_protocol {

// A new X25519 key pair for the key transfer, made with the DeriveKeyPair of DHKEM(X25519, HKDF-SHA256).
struct ExchangeKeypair {
    SecretArray<kKeySize> secret;
    std::string public_key; // 64 lowercase hex characters
};
ExchangeKeypair exchange_keypair();

struct SyncKeys {
    SecretArray<kKeySize> content_key;
    SecretArray<kKeySize> authorization_secret;
};

// Seals the 64 sync-key bytes for the enrollment named by `grant`; the grant's own envelope is not read.
// "Invalid hex field", "Key transfer failed", or the grant context's error.
KeyEnvelope seal_keys(const Grant& grant, std::span<const unsigned char, kSyncKeysSize> sync_keys);

// Verifies the signed grant under the pinned vault authorization key, then opens its envelope with the
// device's exchange secret and checks that the opened authorization secret belongs to the pinned key.
// "Invalid exchange key", "Invalid hex field", "Invalid encapsulation", "Key transfer failed", "Invalid
// transferred key length", "Transferred authorization key mismatch", or the grant's verification error.
SyncKeys open_keys(const SignedGrant& signed_grant, std::string_view root_public_key,
                   std::span<const unsigned char> exchange_secret);

} // namespace tolvane::sync_protocol
