#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/sync_client/merge.hpp"
#include "tolvane/sync_protocol/enrollment.hpp"
#include "tolvane/sync_protocol/grant.hpp"
#include "tolvane/sync_protocol/rotation.hpp"
#include "tolvane/sync_protocol/storage.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Everything the sync client knows between operations, kept as one JSON text in the vault's device-local
// "syncState" (so it lives only inside the encrypted vault file). Secrets (device keys, sync keys, the
// service session, sign-in progress) and the shared documents are wiped when a state is released.
namespace tolvane::sync_client::state {

inline constexpr std::size_t kMaxText = 4'194'304;
inline constexpr std::uint32_t kFormat = 1;
inline constexpr std::uint64_t kMaxEpoch = 32;
inline constexpr std::size_t kMaxRotations = 31;

// A JSON value whose texts are zeroed when it is released (documents hold hosts, notes and credentials).
class Document {
public:
    Document() = default;
    explicit Document(json::Value value)
        : value_(std::move(value)) {}
    Document(const Document&) = default;
    Document(Document&&) noexcept = default;
    Document& operator=(const Document& other) {
        if (this != &other) {
            json::wipe(value_);
            value_ = other.value_;
        }
        return *this;
    }
    Document& operator=(Document&& other) noexcept {
        if (this != &other) {
            json::wipe(value_);
            value_ = std::move(other.value_);
        }
        return *this;
    }
    ~Document() { json::wipe(value_); }

    json::Value& value() noexcept { return value_; }
    const json::Value& value() const noexcept { return value_; }

private:
    json::Value value_;
};

// The service session; also the body of the sign-in and refresh replies.
struct Tokens {
    SecretString session_id;             // "sessionId"
    SecretString access_token;           // "accessToken"
    std::int64_t access_expires_at = 0;  // "accessExpiresAt", Unix seconds
    SecretString refresh_token;          // "refreshToken"
    std::int64_t refresh_expires_at = 0; // "refreshExpiresAt", Unix seconds

    Tokens() = default;
    Tokens(const Tokens&) = default;
    Tokens(Tokens&&) noexcept = default;
    Tokens& operator=(const Tokens&) = default;
    Tokens& operator=(Tokens&&) noexcept = default;
    ~Tokens() {
        access_expires_at = 0;
        refresh_expires_at = 0;
    }

    // Strict: unknown, repeated and missing keys refused.
    static Tokens from_json(const json::Value& value);
    static Tokens parse(std::string_view text);
};

// A key rotation this device prepared and the service has not accepted yet.
struct PendingRotation {
    sync_protocol::Rotation request; // "request"
    SecretString keys;               // "keys", the new sync keys, 128 hex digits
};

// A commit built here and not yet acknowledged by the service.
struct Outbox {
    sync_protocol::Commit commit;      // "commit"
    std::vector<unsigned char> object; // "object", the encrypted snapshot
    Document document;                 // "document", the shared document the commit publishes
};

// A merge that stopped on conflicts and waits for the user.
struct Branches {
    Document merged; // local values in every conflicting place
    Document local;  // this device's projection at merge time
    Document remote; // the remote document
    std::vector<merge::Conflict> conflicts;
};

// The persisted sync state: its members in the order of the stored text.
struct State {
    std::uint32_t format = kFormat;
    std::string server;           // the origin as the user entered it
    std::string ca_pem;           // the user's private certificate authorities, may be empty
    std::string account_name;     // 3 to 64 bytes
    std::string account_id;       // empty until the first identity check
    std::string device_id;        // 32 hex digits
    SecretString signing_secret;  // Ed25519 secret, 64 hex digits
    SecretString exchange_secret; // X25519 secret, 64 hex digits
    std::string exchange_public_key;
    std::string vault_id;        // 32 hex digits
    std::string root_public_key; // the vault authorization key, 64 hex digits
    SecretString keys;           // the sync keys, 128 hex digits; empty until granted
    std::uint64_t epoch = 1;
    std::vector<sync_protocol::Rotation> rotations;
    std::optional<PendingRotation> pending_rotation;
    bool automatic = false;
    std::optional<Tokens> tokens;
    std::optional<SecretString> pending_refresh;
    std::optional<SecretString> login_challenge;
    std::optional<sync_protocol::Enrollment> enrollment;
    std::optional<std::string> enrollment_request_id;
    bool bootstrap_pending = false;
    std::optional<sync_protocol::SignedGrant> pending_approval;
    std::optional<sync_protocol::SignedGrant> grant;
    bool paused = false;
    std::uint64_t revision = 0;
    std::string head_commit_id;
    Document remote;
    Document base;
    std::optional<Outbox> outbox;
    std::optional<Branches> conflict;
    std::string stage;

    // "Sync journal exceeds limit" for a text over 4 MiB (before any parsing), the JSON reader's sentence
    // for a text that is no State (never quoting the text), "Invalid sync state" for a failed value check.
    static State decode(std::string_view text);

    // Compact, every key in order, null for absent values. No size check: the vault's validation refuses
    // an oversized text when it is saved.
    SecretString encode() const;

    // Whether automatic sync may run on this state.
    bool automatic_ready() const noexcept;
};

// The settings a user gives to set sync up on this vault.
struct Settings {
    std::string_view server;
    std::string_view ca_pem;
    std::string_view account_name;
    std::optional<std::string_view> vault_id;        // joining an existing sync vault
    std::optional<std::string_view> root_public_key; // its authorization key, with vault_id
};

// A new state: the settings checked, a new device identity and, for a new sync vault, a new vault id and
// new sync keys; the first failure is thrown and nothing is kept.
State configure(const Settings& settings);

} // namespace tolvane::sync_client::state
