#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/sync_client/rotation.hpp"
#include "tolvane/sync_client/state.hpp"
#include "tolvane/sync_client/transport.hpp"
#include "tolvane/vault/records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The sync engine of one sync operation: it owns the decoded state, talks to the service through its
// transport and writes every step back into the vault through the caller's save callback before it takes
// the next one, so an interrupted operation resumes from its last saved step with the same request ids.
namespace tolvane::sync_client::client {

// Persists the state (and, when given, a shared document) into the vault; throws when it could not. On an
// error nothing may be assumed about what reached the vault.
using Save = std::function<void(const state::State&, const state::Document*)>;

inline constexpr std::size_t kMinPasswordBytes = 12;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxProofBytes = 128;
// An access token this close to its expiry is refreshed before use, so it cannot lapse mid-request.
inline constexpr std::int64_t kRefreshMarginSeconds = 30;

// The service's answer to the password step: the challenge the second factor must answer.
struct Challenge {
    std::string challenge_id;    // "challengeId"
    std::int64_t expires_at = 0; // "expiresAt"
    std::vector<std::string> methods;

    // Strict: unknown, repeated and missing keys refused.
    static Challenge from_json(const json::Value& value);
};

// Who the service thinks the session belongs to.
struct Me {
    std::string account_id; // "accountId"
    std::string session_id; // "sessionId"
    std::string device_id;  // "deviceId"

    // Unknown keys ignored.
    static Me from_json(const json::Value& value);
};

// An enrollment from outside text (the approval the interface sends back as "sync_pending" listed it):
// the reader's sentence on failure, with no quoted input text in it.
sync_protocol::Enrollment read_enrollment(std::string_view text);

class Client {
public:
    // Builds the transport from the state's "server" and "caPem"; its error is thrown (the state is then
    // released).
    Client(boost::asio::thread_pool::executor_type blocking, state::State state,
           transport::Options options = {});

    state::State& state() noexcept { return state_; }
    const state::State& state() const noexcept { return state_; }
    bool poisoned() const noexcept { return poisoned_; }

    // Refuses every flow once a save failed: the vault may hold less than this client knows.
    void usable() const;
    // Saves the state (and the document) through `save`; a failure poisons the client for good.
    void checkpoint(const Save& save, const state::Document* document = nullptr);
    // Replaces the session tokens after checking their form; saves nothing.
    void install(state::Tokens tokens);

    // A usable access token: refreshed first when a refresh is pending or the token is about to expire,
    // then the service session checked against this device.
    boost::asio::awaitable<SecretString> authenticated(const Save& save);
    boost::asio::awaitable<void> refresh(const Save& save);
    boost::asio::awaitable<void> identify();
    // Proves to the service that this session is used by the device holding the grant.
    boost::asio::awaitable<void> bind(SecretString access_token);
    // First sign-in step: ends waiting for the second factor.
    boost::asio::awaitable<void> password(const Save& save, SecretString password);
    boost::asio::awaitable<void> mfa(const Save& save, std::string method, SecretString proof);
    boost::asio::awaitable<void> logout(const Save& save);

    // ---- enrollment and approval ----

    // Ends with this device holding its grant, its session bound and the stage "Ready to sync"; a joining
    // device not yet approved fails with "Waiting for approval on your trusted device" (its enrollment
    // saved). The first device of a new sync vault grants itself and publishes that grant.
    boost::asio::awaitable<void> enroll(const Save& save);
    // Fetches and installs this device's grant when it holds none.
    boost::asio::awaitable<void> obtain_grant(const Save& save, SecretString access_token);
    // The enrollments awaiting approval (at most 16), in the service's order.
    boost::asio::awaitable<std::vector<sync_protocol::Enrollment>> pending(const Save& save);
    // Seals the sync keys to `enrollment`, refused unless `compared_digest` is its fingerprint exactly.
    boost::asio::awaitable<void> approve(const Save& save, sync_protocol::Enrollment enrollment,
                                         std::string compared_digest);
    // Settles a grant this device posted for another: the enrollment when the service confirmed it.
    boost::asio::awaitable<std::optional<sync_protocol::Enrollment>>
    reconcile_approval(const Save& save, SecretString access_token);
    // A grant of the current sync keys to `enrollment`, signed with the vault authorization key.
    sync_protocol::SignedGrant make_grant(const sync_protocol::Enrollment& enrollment) const;
    // Verifies the grant, opens its keys with this device's exchange secret and adopts them; saves nothing.
    void install_grant(sync_protocol::SignedGrant grant);

    // ---- key history ----

    // Publishes the pending rotation, or recognises that it was accepted or overtaken; succeeds at once
    // when none is pending.
    boost::asio::awaitable<void> finish_rotation(const Save& save, SecretString access_token);
    // Loads the vault's rotation history, verifies it against the pinned one and installs newer keys.
    boost::asio::awaitable<void> rotation_keys(const Save& save, SecretString access_token);
    boost::asio::awaitable<rotation::Inventory> inventory(SecretString access_token);

    // ---- key rotation and conflict resolution ----

    // Moves the vault to the next key epoch on a freshly synchronized journal position: new sync keys
    // sealed to every remaining active device (all of them, or all but `remove_device`), signed with the
    // vault authorization key and this device's key, saved as the pending rotation and then published.
    // A pending rotation with the same removal choice is finished instead of preparing another.
    boost::asio::awaitable<void> rotate(const Save& save, const vault::records::VaultData& document,
                                        std::optional<std::string> remove_device = std::nullopt);
    // Settles saved conflict `index` with the remote side (`take_remote`) or the local one. Once the last
    // one is settled, edits made here since (in `current`, the vault's document) are merged on top and the
    // result is written into the vault for the next sync to publish. Sends nothing.
    void resolve(std::size_t index, bool take_remote, const vault::records::VaultData& current,
                 const Save& save);

    transport::Transport& transport() noexcept { return transport_; }

    // One sync cycle: a leftover commit sent, every newer journal entry pulled and verified, the remote
    // document merged with `document` (a copy of the vault's), then the conflicts saved for the user or the
    // merged document published. The state's stage tells the outcome.
    boost::asio::awaitable<void> sync_once(const Save& save, const vault::records::VaultData& document);
    // Applies every journal entry after the state's revision, each verified and saved on its own.
    boost::asio::awaitable<void> pull(const Save& save, const SecretString& access_token);
    // Publishes the outbox: true when it was acknowledged (or there was none), false when the service
    // refused it as stale and it was dropped. Safe to repeat: a commit accepted earlier is recognised.
    boost::asio::awaitable<bool> transmit(const Save& save, const SecretString& access_token);
    // Each key cutover at the state's revision must sit on the pinned head commit.
    void rotation_anchor() const;
    // The sync keys (128 hex) of a key epoch up to the current one, opened back through the key history.
    SecretString key_at(std::uint64_t epoch) const;
    // The key epoch in force for a journal revision.
    std::uint64_t epoch_at(std::uint64_t revision) const noexcept;

private:
    const state::Tokens& tokens() const;
    // Verifies one journal entry against the vault's grants, opens its snapshot and moves the journal
    // position onto it, saved before the next entry is fetched.
    boost::asio::awaitable<void> apply_change(const Save& save, const SecretString& access_token,
                                              const std::vector<sync_protocol::SignedGrant>& grants,
                                              const sync_protocol::Change& change);

    state::State state_;
    transport::Transport transport_;
    bool poisoned_ = false;
};

} // namespace tolvane::sync_client::client
