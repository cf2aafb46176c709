/*
 * Seals the sync keys to a device's exchange key and opens them again on that device. Both
 * directions use the same info tag and pass Grant::context() as associated data, so an envelope
 * opens only with the grant fields it was sealed for. open_keys() checks the root signature before
 * it uses the exchange secret, and at the end checks that the transferred secret belongs to the
 * same root key.
 */
#include "tolvane/sync_protocol/key_transfer.hpp"

#include "hpke.hpp"
#include "tolvane/sync_protocol/tags.hpp"

#include <algorithm>

namespace tolvane::sync_protocol {
namespace {

hpke::PublicKey public_key_bytes(std::string_view text) {
    auto decoded = decode<kKeySize>(text); // "Invalid hex field"
    hpke::PublicKey key;
    std::copy_n(decoded.data(), key.size(), key.begin());
    return key;
}

} // namespace

ExchangeKeypair exchange_keypair() {
    // The random input is not kept; only the pair derived from it is returned.
    auto ikm = random<kKeySize>();
    auto pair = hpke::derive_key_pair(ikm.span());
    return ExchangeKeypair{std::move(pair.secret), hex::encode(pair.public_key)};
}

KeyEnvelope seal_keys(const Grant& grant, std::span<const unsigned char, kSyncKeysSize> sync_keys) {
    // Every 32-byte value reads as an X25519 public key; a small-order one fails in the setup.
    hpke::PublicKey recipient = public_key_bytes(grant.enrollment.exchange_public_key);
    hpke::Sender sender = hpke::setup_sender(recipient, bytes_of(tags::kKeyTransferInfo));
    // Throws on a malformed grant id or epoch, so nothing is sealed for such a grant.
    std::string context = grant.context();
    std::vector<unsigned char> sealed = sender.context.seal(bytes_of(context), sync_keys);
    return KeyEnvelope{hex::encode(sender.enc), hex::encode(sealed)};
}

SyncKeys open_keys(const SignedGrant& signed_grant, std::string_view root_public_key,
                   std::span<const unsigned char> exchange_secret) {
    signed_grant.verify(root_public_key);
    if (exchange_secret.size() != kKeySize)
        throw Error("Invalid exchange key");
    // The length check above makes this fixed-size copy valid.
    SecretArray<kKeySize> secret;
    std::copy_n(exchange_secret.begin(), kKeySize, secret.data());

    const KeyEnvelope& envelope = signed_grant.grant.envelope;
    if (!valid_hex(envelope.encapped_key, kKeySize))
        throw Error("Invalid hex field");
    // Every 32-byte value reads as an encapsulated key ("Invalid encapsulation" cannot arise).
    hpke::PublicKey enc = public_key_bytes(envelope.encapped_key);
    hpke::Context receiver = hpke::setup_receiver(enc, secret.span(), bytes_of(tags::kKeyTransferInfo));
    if (!valid_hex(envelope.ciphertext, kSealedKeysSize))
        throw Error("Invalid hex field");
    // The dereference relies on the valid_hex() check just above.
    std::vector<unsigned char> sealed = *hex::decode(envelope.ciphertext);
    std::string context = signed_grant.grant.context();
    SecretBytes opened = receiver.open(bytes_of(context), sealed);
    // The copies below read two keys at fixed offsets: the content key first, then the
    // authorization secret.
    if (opened.size() != kSyncKeysSize)
        throw Error("Invalid transferred key length");

    SyncKeys keys;
    std::copy_n(opened.begin(), kKeySize, keys.content_key.data());
    std::copy_n(opened.begin() + kKeySize, kKeySize, keys.authorization_secret.data());
    // Derives the public key from the received secret and compares it as hex, so a validly sealed
    // but wrong secret is refused.
    if (public_key(keys.authorization_secret.span()) != root_public_key)
        throw Error("Transferred authorization key mismatch");
    return keys;
}

} // namespace tolvane::sync_protocol
