// The vault file's envelope: strict reading in a fixed check order, compact writing and the associated data.
#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/vault/crypto.hpp"

namespace tolvane::vault::crypto {
namespace {

using json::ObjectReader;

// Takes the texts as they stand; parse checks their hex form and lengths once the whole envelope
// has been read.
Ciphertext read_ciphertext(const json::Value& value) {
    ObjectReader r(value, "struct Ciphertext", {"nonce", "ciphertext"});
    return {r.string("nonce"), r.string("ciphertext")};
}

PasswordWrap read_password_wrap(const json::Value& value) {
    ObjectReader r(value, "struct PasswordWrap",
                   {"memory_kib", "iterations", "lanes", "salt", "nonce", "ciphertext"});
    PasswordWrap wrap;
    wrap.memory_kib = r.u32("memory_kib");
    wrap.iterations = r.u32("iterations");
    wrap.lanes = r.u32("lanes");
    wrap.salt = r.string("salt");
    wrap.nonce = r.string("nonce");
    wrap.ciphertext = r.string("ciphertext");
    return wrap;
}

// Runs inside parse's with_context, so faults of JSON form are reported under "Invalid vault
// format", unlike the later checks of the values.
Envelope read_envelope(std::string_view bytes) {
    json::Value root = json::parse(bytes);
    ObjectReader r(root, "struct Envelope",
                   {"format", "id", "revision", "passphrase", "recovery", "payload"});
    Envelope envelope;
    envelope.format = r.u32("format");
    envelope.id = r.string("id");
    envelope.revision = r.u64("revision");
    envelope.passphrase = read_password_wrap(r.required("passphrase"));
    envelope.recovery = read_ciphertext(r.required("recovery"));
    envelope.payload = read_ciphertext(r.required("payload"));
    return envelope;
}

// The length, character and decoding checks of one fixed-length field, without keeping the bytes.
void check_fixed(std::string_view hex_text, std::size_t size) {
    decode(hex_text, size);
}

// The payload's length varies, so it gets a range, counted in hex characters with both ends
// allowed. It is only scanned, not decoded, as it can be large.
void check_payload(std::string_view hex_text) {
    validate_hex(hex_text);
    if (hex_text.size() < kMinPayloadHex || hex_text.size() > kMaxPayloadHex)
        throw Error("Invalid payload size");
}

// Serves both the file and payload_aad. Changing a key name, the order or a number's form here
// would also change the associated data, and existing payloads would no longer decrypt.
void write_password_wrap(json::Writer& w, const PasswordWrap& wrap) {
    w.begin_object();
    w.key("memory_kib").unsigned_int(wrap.memory_kib);
    w.key("iterations").unsigned_int(wrap.iterations);
    w.key("lanes").unsigned_int(wrap.lanes);
    w.key("salt").string(wrap.salt);
    w.key("nonce").string(wrap.nonce);
    w.key("ciphertext").string(wrap.ciphertext);
    w.end_object();
}

// The recovery wrap goes through here into payload_aad as well, so its form is as fixed as that of
// the passphrase wrap.
void write_ciphertext(json::Writer& w, const Ciphertext& sealed) {
    w.begin_object();
    w.key("nonce").string(sealed.nonce);
    w.key("ciphertext").string(sealed.ciphertext);
    w.end_object();
}

} // namespace

void validate_hex(std::string_view hex_text) {
    if (hex_text.size() % 2 != 0 || !hex::is_lower_hex(hex_text))
        throw Error("Invalid lowercase hex encoding");
}

// `size` counts bytes, so a size of 16 needs exactly 32 characters. Length is tested first: 31
// characters give the length error whatever they contain.
SecretBytes decode(std::string_view hex_text, std::size_t size) {
    if (hex_text.size() != 2 * size)
        throw Error("Invalid encrypted field length");
    if (!hex::is_lower_hex(hex_text))
        throw Error("Invalid lowercase hex encoding");
    auto bytes = hex::decode_secret(hex_text);
    if (!bytes)
        throw Error("Invalid encoded field", Error("invalid hex digits"));
    // `*bytes` is not a local variable by itself, so without the move the return would copy the
    // secret.
    return std::move(*bytes);
}

Envelope parse(std::string_view bytes) {
    // Comes before parsing so that an oversized input costs no JSON work.
    if (bytes.size() > kMaxFileBytes)
        throw Error("Vault exceeds size limit");
    Envelope envelope = with_context("Invalid vault format", [&] { return read_envelope(bytes); });
    // Format and revision are tested before the fields, so a file of another format is called
    // unsupported rather than malformed. Revisions start above 0.
    if (envelope.format != kFormat || envelope.revision == 0)
        throw Error("Unsupported vault format");
    check_fixed(envelope.id, kIdSize);
    check_fixed(envelope.passphrase.salt, kSaltSize);
    check_fixed(envelope.passphrase.nonce, kNonceSize);
    // Both wraps hold the root key, so their length is known exactly: the key plus the
    // authentication tag.
    check_fixed(envelope.passphrase.ciphertext, kKeySize + kTagSize);
    check_fixed(envelope.recovery.nonce, kNonceSize);
    check_fixed(envelope.recovery.ciphertext, kKeySize + kTagSize);
    check_fixed(envelope.payload.nonce, kNonceSize);
    check_payload(envelope.payload.ciphertext);
    const PasswordWrap& wrap = envelope.passphrase;
    // The parameters must equal the constants, neither lower nor higher. Callers rely on this,
    // since password_key receives them straight from the parsed envelope.
    if (wrap.memory_kib != kKdfMemoryKib || wrap.iterations != kKdfIterations || wrap.lanes != kKdfLanes)
        throw Error("Unsupported KDF parameters");
    return envelope;
}

std::string serialize(const Envelope& envelope) {
    std::string out;
    // The payload makes up nearly all of a large file; reserving for it avoids repeated copying as
    // the text grows.
    out.reserve(640 + envelope.payload.ciphertext.size());
    json::Writer w(out);
    w.begin_object();
    w.key("format").unsigned_int(envelope.format);
    w.key("id").string(envelope.id);
    w.key("revision").unsigned_int(envelope.revision);
    w.key("passphrase");
    write_password_wrap(w, envelope.passphrase);
    w.key("recovery");
    write_ciphertext(w, envelope.recovery);
    w.key("payload");
    write_ciphertext(w, envelope.payload);
    w.end_object();
    return out;
}

// A JSON array keeps neighbouring fields apart: "ab","c" and "a","bc" give different bytes. The
// wrap's nonce and ciphertext are left out because they do not exist yet when create calls this.
// The revision is left out too, so reseal can carry both wraps over unchanged.
std::string wrap_aad(const Envelope& envelope, std::string_view purpose) {
    std::string out;
    json::Writer w(out);
    const PasswordWrap& wrap = envelope.passphrase;
    w.begin_array();
    w.string(VAULT_WRAP_DOMAIN).unsigned_int(envelope.format).string(envelope.id).string(purpose);
    w.unsigned_int(wrap.memory_kib).unsigned_int(wrap.iterations).unsigned_int(wrap.lanes).string(wrap.salt);
    w.end_array();
    return out;
}

// Binds the payload to its revision and to both complete wraps. A payload sealed at revision 7
// does not decrypt in an envelope that says 8, nor beside a different passphrase or recovery wrap.
std::string payload_aad(const Envelope& envelope) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    w.string(VAULT_PAYLOAD_DOMAIN).unsigned_int(envelope.format).string(envelope.id);
    w.unsigned_int(envelope.revision);
    write_password_wrap(w, envelope.passphrase);
    write_ciphertext(w, envelope.recovery);
    w.end_array();
    return out;
}

// Sealing and opening must pass the same id and purpose, so a blob sealed for one purpose cannot
// be opened as another even if its purpose field is altered.
std::string local_blob_aad(std::string_view vault_id, std::string_view purpose) {
    std::string out;
    json::Writer w(out);
    w.begin_array().string(LOCAL_BLOB_DOMAIN).string(vault_id).string(purpose).end_array();
    return out;
}

} // namespace tolvane::vault::crypto
