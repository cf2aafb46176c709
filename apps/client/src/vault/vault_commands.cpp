/*
 * Carries out the page's vault commands by passing them to the Bridge. Each body copies the Bridge
 * from the context, makes its one vault call and awaits the reply, which is a Snapshot except for
 * the backup's text. Nothing is caught here, so a failure ends the command and travels to its
 * caller. Saving a host does more: a private key in the credential must first decode with its
 * passphrase.
 */
#include "bodies.hpp"
#include "tolvane/app/vault/snapshot.hpp"
#include "tolvane/common/async/blocking.hpp"
#include "tolvane/connection_core/session/keys.hpp"

namespace tolvane::app::bodies {

namespace {

// A private key is saved only together with the passphrase that opens it: the key reader's own refusal
// otherwise, before anything is stored. An empty key is left to the vault's own length rule.
Awaitable<void> check_private_key(const Credential& credential, async::Runtime::blocking_executor_type pool) {
    namespace keys = connection_core::session;
    if (credential.kind.view() != "privateKey" || credential.secret.empty())
        co_return;
    // A copy, because parsing consumes the text while the credential itself is still to be saved.
    SecretString text(credential.secret.view());
    std::optional<SecretString> passphrase;
    // An empty passphrase is passed on as none at all.
    if (!credential.passphrase.empty())
        passphrase.emplace(credential.passphrase.view());
    // Must come before the parse, which moves the text away.
    keys::check_key_input(text, passphrase);
    auto parsed = keys::parse_private_key(std::move(text));
    // Refuses excessive key derivation settings before a permit is awaited and the costly decoding
    // starts.
    keys::check_kdf_limits(parsed);
    // Awaited in the coroutine, so a queue for decoders does not occupy a thread of the blocking
    // pool. The permit then travels with the job into decode_key.
    auto permit = co_await keys::DECODERS().acquire();
    // A named job (see common/async/async.hpp).
    auto job = [&parsed, passphrase = std::move(passphrase), permit = std::move(permit)]() mutable {
        // The result is not used: what counts is whether decoding throws.
        keys::decode_key(parsed, std::move(passphrase), std::move(permit));
    };
    // The job borrows `parsed` from this coroutine's frame, so it has to be awaited here and
    // cannot be detached.
    co_await async::run_blocking(pool, std::move(job));
}

} // namespace

Awaitable<Snapshot> vault_snapshot(const Context& context) {
    Bridge bridge = *context.bridge;
    auto pending = bridge.snapshot();
    Snapshot snapshot = co_await std::move(pending);
    co_return snapshot;
}

Awaitable<std::string> vault_backup(const Context& context) {
    Bridge bridge = *context.bridge;
    std::string text = co_await bridge.backup();
    co_return text;
}

Awaitable<Snapshot> vault_save_host(const Context& context, vault::records::Host host,
                                    std::optional<Credential> credential,
                                    std::optional<CredentialSharing> share_credential) {
    Bridge bridge = *context.bridge;
    // A throw here means the bridge is never asked to save. Without a credential there is nothing
    // to check.
    if (credential)
        co_await check_private_key(*credential, bridge.blocking_pool());
    // The credential is moved only now, after the check has read it. The context is read again
    // after a possible suspension, so it must outlive the check.
    auto pending = bridge.save_host_with_sharing(std::move(host), std::move(credential), share_credential,
                                                 context.user_activation);
    Snapshot snapshot = co_await std::move(pending);
    co_return snapshot;
}

Awaitable<Snapshot> vault_delete_host(const Context& context, std::string id, std::uint64_t version) {
    Bridge bridge = *context.bridge;
    auto pending = bridge.delete_host(std::move(id), version);
    Snapshot snapshot = co_await std::move(pending);
    co_return snapshot;
}

Awaitable<Snapshot> vault_save_group(const Context& context, vault::records::Group group) {
    Bridge bridge = *context.bridge;
    auto pending = bridge.save_group(std::move(group), context.user_activation);
    Snapshot snapshot = co_await std::move(pending);
    co_return snapshot;
}

Awaitable<Snapshot> vault_save_snippet(const Context& context, vault::records::Snippet snippet) {
    Bridge bridge = *context.bridge;
    auto pending = bridge.save_snippet(std::move(snippet));
    Snapshot snapshot = co_await std::move(pending);
    co_return snapshot;
}

Awaitable<Snapshot> vault_delete_snippet(const Context& context, std::string id) {
    Bridge bridge = *context.bridge;
    auto pending = bridge.delete_snippet(std::move(id));
    Snapshot snapshot = co_await std::move(pending);
    co_return snapshot;
}

// The caller's revision goes to the bridge unchanged, here and when a layout is deleted; deleting
// a host passes a version instead.
Awaitable<Snapshot> vault_save_layout(const Context& context, vault::records::WorkspaceTemplate layout,
                                      std::uint64_t revision) {
    Bridge bridge = *context.bridge;
    auto pending = bridge.save_layout(std::move(layout), revision);
    Snapshot snapshot = co_await std::move(pending);
    co_return snapshot;
}

Awaitable<Snapshot> vault_delete_layout(const Context& context, std::string id, std::uint64_t revision) {
    Bridge bridge = *context.bridge;
    auto pending = bridge.delete_layout(std::move(id), revision);
    Snapshot snapshot = co_await std::move(pending);
    co_return snapshot;
}

} // namespace tolvane::app::bodies
