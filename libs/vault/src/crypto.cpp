// Creating and opening vaults, the next-revision re-encryption and sealed local blobs.
#include "tolvane/vault/crypto.hpp"

#include "crypto_support.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/text.hpp"

#include <limits>

namespace tolvane::vault::crypto {
namespace {

// The size counts raw bytes. create draws the root key and the recovery secret here, and
// random_hex uses it for the id and the salt.
SecretBytes random_secret(std::size_t size) {
    SecretBytes out(size);
    secure_random(out);
    return out;
}

// Each byte becomes two characters, so random_hex(kIdSize) has the 2 * kIdSize characters that
// parse demands of the id.
std::string random_hex(std::size_t size) {
    return hex::encode(random_secret(size));
}

// The revision takes no part in the key, so every revision of a vault shares one payload key;
// payload_aad ties a payload to its revision instead.
SecretBytes payload_key(const SecretBytes& root_key, const Envelope& envelope) {
    return derive(root_key, envelope.id, PAYLOAD_KEY_INFO);
}

SecretBytes recovery_wrap_key(const SecretBytes& recovery_secret, const Envelope& envelope) {
    return derive(recovery_secret, envelope.id, RECOVERY_WRAP_PURPOSE);
}

// "recovery-v1:<id>:<secret>", written straight into wiped storage.
SecretString recovery_text(std::string_view id, const SecretBytes& secret) {
    static constexpr char kDigits[] = "0123456789abcdef";
    SecretString text;
    // This is the exact final length: tag, two colons, id and two digits per byte. None of the
    // appends below reallocates while the secret is being written.
    text.reserve(kRecoveryTag.size() + 2 + id.size() + 2 * secret.size());
    text.append(kRecoveryTag.data(), kRecoveryTag.size());
    text.push_back(':');
    text.append(id.data(), id.size());
    text.push_back(':');
    for (unsigned char b : secret) {
        // High half first: the byte 0xa7 becomes "a7". The digits must be lowercase, because
        // decode refuses others when the key text is read back.
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0f]);
    }
    return text;
}

void check_new_passphrase(std::string_view passphrase) {
    // The upper limit counts bytes and the lower one counts characters. Only create applies this
    // rule; open_password takes the passphrase as given.
    if (passphrase.size() > kMaxPassphraseBytes || text::scalar_count(passphrase) < kMinPassphraseChars)
        throw Error("Use a passphrase of at least 12 characters");
}

void check_plaintext_size(std::string_view plaintext) {
    if (plaintext.size() > kMaxPlaintextBytes)
        throw Error("Vault data exceeds size limit");
}

// The recovery secret named by a recovery key text, after the text was matched against `envelope`.
SecretBytes recovery_secret(std::string_view text, const Envelope& envelope) {
    if (text.size() >= kRecoveryTextLimit)
        throw Error("Invalid recovery key");
    const auto first = text.find(':');
    // When there is no first colon the search must not go on, since npos + 1 wraps to 0 and would
    // start again at the beginning.
    const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    // Exactly two colons are accepted. For "a:bc:d", first is 1 and second is 4, so the id part
    // below is substr(2, 2), "bc".
    const bool three_parts =
        second != std::string_view::npos && text.find(':', second + 1) == std::string_view::npos;
    if (!three_parts || text.substr(0, first) != kRecoveryTag ||
        text.substr(first + 1, second - first - 1) != envelope.id)
        throw Error("Recovery key belongs to another vault");
    // The id matched before this point, so a key for another vault is reported as such even when
    // its secret part is malformed too.
    return decode(text.substr(second + 1), kKeySize);
}

} // namespace

// Nothing is checked here: the caller must pass a plaintext that was decrypted from this
// envelope's payload with this root key.
Opened::Opened(SecretBytes plaintext, Envelope envelope, SecretBytes root_key)
    : plaintext_(std::move(plaintext))
    , envelope_(std::move(envelope))
    , root_key_(std::move(root_key)) {}

// The common end of both ways to open a vault, once either has unwrapped the root key. The key is
// moved into the result last because deriving the payload key still needs it.
Opened opened(const Envelope& envelope, SecretBytes root_key) {
    if (root_key.size() != kKeySize)
        throw Error("Invalid wrapped key");
    SecretBytes key = payload_key(root_key, envelope);
    SecretBytes plaintext = decrypt(key, payload_aad(envelope), envelope.payload);
    return Opened(std::move(plaintext), envelope, std::move(root_key));
}

// One random root key encrypts the payload and is itself wrapped twice, under the passphrase and
// under the recovery secret, so either one opens the vault. The order matters: id and salt feed
// the wrapping keys and wrap_aad, and both finished wraps feed payload_aad, so the payload comes
// last.
Created create(std::string_view passphrase, std::string_view plaintext) {
    check_new_passphrase(passphrase);
    check_plaintext_size(plaintext);
    SecretBytes root_key = random_secret(kKeySize);
    SecretBytes recovery = random_secret(kKeySize);
    Envelope envelope;
    envelope.id = random_hex(kIdSize);
    envelope.passphrase.salt = random_hex(kSaltSize);

    const Ciphertext by_passphrase = encrypt(password_key(passphrase, envelope.passphrase),
                                             wrap_aad(envelope, PASSPHRASE_WRAP_PURPOSE), root_key.view());
    envelope.passphrase.nonce = by_passphrase.nonce;
    envelope.passphrase.ciphertext = by_passphrase.ciphertext;
    envelope.recovery = encrypt(recovery_wrap_key(recovery, envelope),
                                wrap_aad(envelope, RECOVERY_WRAP_PURPOSE), root_key.view());
    envelope.payload = encrypt(payload_key(root_key, envelope), payload_aad(envelope), plaintext);
    // The recovery secret leaves only through this text; the envelope holds just the root key
    // wrapped under it.
    return {serialize(envelope), recovery_text(envelope.id, recovery)};
}

Opened open_password(std::string_view bytes, std::string_view passphrase) {
    Envelope envelope = parse(bytes);
    // parse has already required the fixed KDF parameters, so a file cannot choose the cost of
    // this derivation.
    SecretBytes key = password_key(passphrase, envelope.passphrase);
    const Ciphertext wrapped{envelope.passphrase.nonce, envelope.passphrase.ciphertext};
    SecretBytes root_key = decrypt(key, wrap_aad(envelope, PASSPHRASE_WRAP_PURPOSE), wrapped);
    return opened(envelope, std::move(root_key));
}

// Needs no passphrase. The key text is matched against the envelope's id before any key is derived
// from it.
Opened open_recovery(std::string_view bytes, std::string_view recovery_text) {
    Envelope envelope = parse(bytes);
    SecretBytes secret = recovery_secret(recovery_text, envelope);
    SecretBytes key = recovery_wrap_key(secret, envelope);
    SecretBytes root_key = decrypt(key, wrap_aad(envelope, RECOVERY_WRAP_PURPOSE), envelope.recovery);
    return opened(envelope, std::move(root_key));
}

// Leaves this object at its old revision and plaintext; advance moves it on when given the new
// bytes. At revision 7 this returns a file of revision 8.
std::string Opened::reseal(std::string_view plaintext) const {
    check_plaintext_size(plaintext);
    // One more step would wrap to revision 0, which parse refuses.
    if (envelope_.revision == std::numeric_limits<std::uint64_t>::max())
        throw Error("Revision exhausted");
    // Everything but the payload, which is replaced (copying megabytes of old ciphertext would be waste).
    Envelope next{envelope_.format,     envelope_.id,       envelope_.revision + 1,
                  envelope_.passphrase, envelope_.recovery, {}};
    // The associated data must come from `next`, whose revision is already raised; that of
    // `envelope_` would not match when the file is opened.
    next.payload = encrypt(payload_key(root_key_, next), payload_aad(next), plaintext);
    return serialize(next);
}

// Every check and the decryption run before the first member changes, so a throw leaves the object
// at its previous revision.
void Opened::advance(std::string_view bytes) {
    Envelope next = parse(bytes);
    // Only the direct successor is accepted: at revision 7, both 7 and 9 are refused.
    const bool follows = envelope_.revision != std::numeric_limits<std::uint64_t>::max() &&
                         next.revision == envelope_.revision + 1;
    if (next.id != envelope_.id || !follows)
        throw Error("Invalid vault revision");
    SecretBytes plaintext = decrypt(payload_key(root_key_, next), payload_aad(next), next.payload);
    plaintext_.wipe();
    plaintext_ = std::move(plaintext);
    envelope_ = std::move(next);
}

// The key comes from the root key under a label of its own, apart from the payload key. No
// revision is involved, so a blob can still be opened after the vault has advanced.
LocalBlob Opened::seal_local_blob(std::string_view purpose, std::string_view data) const {
    if (purpose.empty() || purpose.size() > kMaxLocalBlobPurpose || data.size() > kMaxLocalBlobData)
        throw Error("Local recovery data exceeds its limit");
    SecretBytes key = derive(root_key_, envelope_.id, LOCAL_BLOB_KEY_INFO);
    Ciphertext sealed = encrypt(key, local_blob_aad(envelope_.id, purpose), data);
    return {envelope_.id, std::string(purpose), std::move(sealed)};
}

// A blob of another vault is an ordinary outcome and gives nullopt, while a wrong purpose or an
// oversized blob throws.
std::optional<SecretBytes> Opened::open_local_blob(std::string_view purpose, const LocalBlob& blob) const {
    if (blob.vault_id != envelope_.id)
        return std::nullopt;
    if (blob.purpose != purpose)
        throw Error("Local recovery purpose mismatch");
    // This limit counts hex characters, whereas the one in seal_local_blob counts plain bytes.
    if (blob.sealed.ciphertext.size() > kMaxLocalBlobHex)
        throw Error("Local recovery data exceeds its limit");
    SecretBytes key = derive(root_key_, envelope_.id, LOCAL_BLOB_KEY_INFO);
    return decrypt(key, local_blob_aad(envelope_.id, purpose), blob.sealed);
}

} // namespace tolvane::vault::crypto
