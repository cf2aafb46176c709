/*
 * Turns a JSON document into one sealed snapshot object and back, using XChaCha20-Poly1305 from
 * libsodium. The object is the nonce, then the ciphertext with its tag, and the manifest's context
 * is authenticated alongside without being stored in it. Decryption therefore needs the same keys
 * and a manifest that yields the same context, and it also requires the manifest's object_id to be
 * the digest of the whole object.
 */
#include "tolvane/sync_client/replication.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <sodium.h>

namespace tolvane::sync_client::replication {

namespace protocol = tolvane::sync_protocol;

namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);

// Yields both halves of the sync keys; the cipher reads only the leading content key, not the
// authorization secret behind it.
protocol::SecretArray<protocol::kSyncKeysSize> decode_keys(std::string_view keys) {
    return protocol::decode<protocol::kSyncKeysSize>(keys);
}

const unsigned char* bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

std::vector<unsigned char> encrypt(std::string_view keys, const protocol::Manifest& manifest,
                                   const json::Value& document) {
    const auto key = decode_keys(keys);
    SecretString plaintext;
    json::BasicWriter<SecretString>(plaintext).value(document);
    if (plaintext.size() > kMaxPlaintext)
        throw Error("Shared metadata exceeds 512 KiB; reduce notes or commands before syncing");
    // Fresh for each call, since repeating a nonce under one key would break the cipher's secrecy.
    const auto nonce = protocol::random<kNonceBytes>();
    const std::string context = manifest.context();

    // With a 24-byte nonce and 16-byte tag, 100 bytes of JSON make a 140-byte object.
    std::vector<unsigned char> object(kNonceBytes + plaintext.size() + kTagBytes);
    std::copy(nonce.data(), nonce.data() + kNonceBytes, object.begin());
    unsigned long long written = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        object.data() + kNonceBytes, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
        plaintext.size(), bytes(context), context.size(), nullptr, nonce.data(), key.data());
    if (rc != 0 || written != plaintext.size() + kTagBytes)
        throw Error("Cannot encrypt snapshot");
    return object;
}

state::Document decrypt(std::string_view keys, const protocol::Manifest& manifest,
                        std::span<const unsigned char> object) {
    // The lower bound also keeps the size subtraction below from wrapping around.
    if (object.size() < kMinObject || object.size() > kMaxObject ||
        protocol::digest(protocol::Message(object)) != manifest.object_id)
        throw Error("Snapshot integrity mismatch");
    const auto key = decode_keys(keys);
    const std::string context = manifest.context();

    SecretBytes plaintext(object.size() - kMinObject);
    unsigned long long length = 0;
    // The nonce is read from the object's own front; a wrong key, changed context or altered byte
    // makes this fail before anything is parsed.
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        plaintext.data(), &length, nullptr, object.data() + kNonceBytes, object.size() - kNonceBytes,
        bytes(context), context.size(), object.data(), key.data());
    if (rc != 0 || length != plaintext.size())
        throw Error("Snapshot authentication failed");
    // Repeated keys are refused and the nesting is bounded, as for every text from outside.
    return state::Document(json::parse(plaintext.view()));
}

} // namespace tolvane::sync_client::replication
