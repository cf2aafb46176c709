#pragma once

#include "tolvane/common/secret.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The encrypted vault file: its envelope, the key hierarchy (a random root key wrapped under the passphrase
// and under the recovery secret), the payload encryption, the recovery key text and sealed local blobs.
// No file input or output happens here; the store reads and writes the bytes this module produces.
namespace tolvane::vault::crypto {

// Domain-separation labels for the associated data and the HKDF info. Files written under these labels open
// only under the very same labels: never change them.
inline constexpr std::string_view VAULT_WRAP_DOMAIN = "tolvane.vault.wrap.v1";
inline constexpr std::string_view PASSPHRASE_WRAP_PURPOSE = "tolvane.vault.wrap.passphrase.v1";
inline constexpr std::string_view RECOVERY_WRAP_PURPOSE = "tolvane.vault.wrap.recovery.v1";
inline constexpr std::string_view VAULT_PAYLOAD_DOMAIN = "tolvane.vault.payload.v1";
inline constexpr std::string_view PAYLOAD_KEY_INFO = "tolvane.vault.payload-key.v1";
inline constexpr std::string_view LOCAL_BLOB_DOMAIN = "tolvane.vault.local-blob.v1";
inline constexpr std::string_view LOCAL_BLOB_KEY_INFO = "tolvane.vault.local-blob-key.v1";

inline constexpr std::uint32_t kFormat = 1;
inline constexpr std::uint32_t kKdfMemoryKib = 65536;
inline constexpr std::uint32_t kKdfIterations = 3;
inline constexpr std::uint32_t kKdfLanes = 1;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kIdSize = 16;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;

// A vault file is never larger than this; the largest plaintext is a third of it, so that its hex
// ciphertext and the envelope around it always fit.
inline constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxPlaintextBytes = kMaxFileBytes / 3;
inline constexpr std::size_t kMinPayloadHex = 2 * kTagSize;
inline constexpr std::size_t kMaxPayloadHex = 2 * (kMaxPlaintextBytes + kTagSize);

inline constexpr std::size_t kMaxPassphraseBytes = 1024;
inline constexpr std::size_t kMinPassphraseChars = 12;
// Recovery key texts are 109 characters; anything from this length on is refused unread.
inline constexpr std::size_t kRecoveryTextLimit = 128;
inline constexpr std::string_view kRecoveryTag = "recovery-v1";

inline constexpr std::size_t kMaxLocalBlobPurpose = 128;
inline constexpr std::size_t kMaxLocalBlobData = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxLocalBlobHex = 2 * (kMaxLocalBlobData + kTagSize);

// Nonce and AEAD output (ciphertext followed by the tag), both lowercase hex.
struct Ciphertext {
    std::string nonce;
    std::string ciphertext;
    bool operator==(const Ciphertext&) const = default;
};

// The root key wrapped under the Argon2id passphrase key, with the derivation's parameters and salt.
struct PasswordWrap {
    std::uint32_t memory_kib = kKdfMemoryKib;
    std::uint32_t iterations = kKdfIterations;
    std::uint32_t lanes = kKdfLanes;
    std::string salt;
    std::string nonce;
    std::string ciphertext;
    bool operator==(const PasswordWrap&) const = default;
};

// The vault file's content, member for member in file order.
struct Envelope {
    std::uint32_t format = kFormat;
    std::string id;
    std::uint64_t revision = 1;
    PasswordWrap passphrase;
    Ciphertext recovery;
    Ciphertext payload;
    bool operator==(const Envelope&) const = default;
};

// Data sealed under one open vault's keys for one purpose; kept in memory only.
struct LocalBlob {
    std::string vault_id;
    std::string purpose;
    Ciphertext sealed;
};

// The open vault: the decrypted document, the envelope it came from and the root key (never handed out).
// Moving is allowed, copying is not; release wipes the document and the key.
class Opened {
public:
    Opened(Opened&&) noexcept = default;
    Opened& operator=(Opened&&) noexcept = default;
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;

    const SecretBytes& plaintext() const noexcept { return plaintext_; }
    const Envelope& envelope() const noexcept { return envelope_; }
    std::uint64_t revision() const noexcept { return envelope_.revision; }

    // Envelope bytes of the next revision holding `plaintext`; both wraps are carried over unchanged and
    // this vault is not touched.
    std::string reseal(std::string_view plaintext) const;

    // Adopts `bytes`, the envelope of the next revision just written: decrypts it and takes its envelope
    // and document. On any failure nothing changes.
    void advance(std::string_view bytes);

    LocalBlob seal_local_blob(std::string_view purpose, std::string_view data) const;
    // nullopt when the blob was sealed by another vault.
    std::optional<SecretBytes> open_local_blob(std::string_view purpose, const LocalBlob& blob) const;

private:
    Opened(SecretBytes plaintext, Envelope envelope, SecretBytes root_key);
    friend Opened opened(const Envelope& envelope, SecretBytes root_key);

    SecretBytes plaintext_;
    Envelope envelope_;
    SecretBytes root_key_;
};

struct Created {
    std::string bytes;         // the compact envelope of revision 1
    SecretString recovery_key; // shown to the user once; never stored
};

// A new vault holding `plaintext` under `passphrase`, with a fresh root key, recovery secret, id and salt.
Created create(std::string_view passphrase, std::string_view plaintext);

// Every read of a vault file goes through here; the first failed check wins.
Envelope parse(std::string_view bytes);

Opened open_password(std::string_view bytes, std::string_view passphrase);
Opened open_recovery(std::string_view bytes, std::string_view recovery_text);

// The compact file text of an envelope: declared member order, no whitespace, no trailing newline.
std::string serialize(const Envelope& envelope);

// ---- building blocks, public for the known-answer tests and the benchmark ----

// Held around every Argon2id computation so that one passphrase derivation runs at a time per process.
std::mutex& kdf_gate();

// Argon2id of the passphrase with the wrap's salt and parameters (which must be the fixed ones).
SecretBytes password_key(std::string_view passphrase, const PasswordWrap& wrap);

// HKDF-SHA256: extract with the salt text, expand to 32 bytes with the info label.
SecretBytes derive(const SecretBytes& input_key, std::string_view salt, std::string_view info);

// XChaCha20-Poly1305 with a fresh random nonce.
Ciphertext encrypt(const SecretBytes& key, std::string_view aad, std::string_view plaintext);
SecretBytes decrypt(const SecretBytes& key, std::string_view aad, const Ciphertext& sealed);

// Associated data: compact JSON arrays binding the header fields.
std::string wrap_aad(const Envelope& envelope, std::string_view purpose);
std::string payload_aad(const Envelope& envelope);
std::string local_blob_aad(std::string_view vault_id, std::string_view purpose);

// Builds the open vault from an unwrapped root key: decrypts the payload.
Opened opened(const Envelope& envelope, SecretBytes root_key);

// A fixed-length hex field of exactly 2 * `size` digits to its bytes.
SecretBytes decode(std::string_view hex_text, std::size_t size);
// Even length and only "0123456789abcdef", else "Invalid lowercase hex encoding".
void validate_hex(std::string_view hex_text);

} // namespace tolvane::vault::crypto
