#pragma once

#include "tolvane/common/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolvane::sync_protocol {

// A device's request to join a sync vault, as the sync service issues it.
struct Enrollment {
    std::string request_id;          // "requestId", identifier
    std::string account_id;          // "accountId", identifier
    std::string vault_id;            // "vaultId", identifier
    std::string device_id;           // "deviceId", identifier
    std::string signing_public_key;  // "signingPublicKey", Ed25519, 64 hex
    std::string exchange_public_key; // "exchangePublicKey", X25519, 64 hex
    std::int64_t expires_at = 0;     // "expiresAt", Unix seconds; valid while now < expiresAt

    // Canonical transcript; a field of the wrong form fails with "Invalid enrollment fields".
    std::string transcript() const;
    // SHA-256 of the transcript: the enrollment fingerprint the user compares on both devices.
    std::string digest() const;
    bool valid_at(std::int64_t now_seconds) const noexcept { return now_seconds < expires_at; }

    // Compact JSON, keys in declaration order.
    std::string to_json() const;
    void write(json::Writer& out) const;
    // Strict readers: unknown, repeated and missing keys and wrong JSON types are refused; content is
    // checked by the transcript only.
    static Enrollment from_json(const json::Value& value);
    static Enrollment parse(std::string_view text);

    bool operator==(const Enrollment&) const = default;
};
// How the page knows a pending enrollment: "PendingEnrollment", from its field list.
json::PageRecord page_record(std::type_identity<Enrollment>);

} // namespace tolvane::sync_protocol
