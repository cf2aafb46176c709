#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/sync_protocol/enrollment.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::sync_protocol {

// The sync keys sealed to one enrollment's exchange key (see key_transfer.hpp).
struct KeyEnvelope {
    std::string encapped_key; // "encappedKey", 64 hex
    std::string ciphertext;   // "ciphertext", 160 hex

    std::string to_json() const;
    void write(json::Writer& out) const;
    static KeyEnvelope from_json(const json::Value& value);
    static KeyEnvelope parse(std::string_view text);

    bool operator==(const KeyEnvelope&) const = default;
};

// Admits one enrolled device to a key epoch of a sync vault.
struct Grant {
    std::string grant_id;    // "grantId", identifier
    Enrollment enrollment;   // "enrollment"
    std::uint64_t epoch = 0; // "epoch", valid 1 to 9223372036854775807
    KeyEnvelope envelope;    // "envelope"

    // The grant's identity: the associated data of the key transfer and the heart of the transcript.
    // "Invalid grant fields"; the enrollment's own failure passes through.
    std::string context() const;
    // What the vault authorization secret signs. The envelope is checked first ("Invalid key envelope").
    std::string transcript() const;
    // What the first device signs with its own signing key beside its self-grant ("bootstrapProof").
    // "Invalid bootstrap fields" unless the key is 64 and the signature 128 hex characters.
    std::string bootstrap_transcript(std::string_view root_public_key, std::string_view signature) const;

    std::string to_json() const;
    void write(json::Writer& out) const;
    static Grant from_json(const json::Value& value);
    static Grant parse(std::string_view text);

    bool operator==(const Grant&) const = default;
};

struct SignedGrant {
    Grant grant;                 // "grant"
    std::string root_public_key; // "rootPublicKey", the vault authorization key, 64 hex
    std::string signature;       // "signature", over Grant::transcript, 128 hex

    // Checks that the grant names `expected_root_public_key` byte for byte ("Vault authorization key
    // changed") and carries its valid signature. Vault, device, epoch and expiry are the caller's checks.
    void verify(std::string_view expected_root_public_key) const;

    std::string to_json() const;
    void write(json::Writer& out) const;
    static SignedGrant from_json(const json::Value& value);
    static SignedGrant parse(std::string_view text);

    bool operator==(const SignedGrant&) const = default;
};

} // namespace tolvane::sync_protocol
