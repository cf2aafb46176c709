// The vault commands that change whether the vault is open: each runs inside the lifecycle gate, so the
// sessions, the agent and sync follow the vault's state before the next command sees it.
#include "bodies.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/vault/snapshot.hpp"
#include "tolvane/app/workspace/lifecycle.hpp"

namespace tolvane::app::bodies {

Awaitable<CreatedVault> vault_create(const Context& context, SecretString password) {
    Bridge bridge = *context.bridge;
    auto lifecycle = context.lifecycle;
    auto connections = context.connections;
    auto gate = co_await lifecycle->gate().lock();
    co_await connections->close_all();
    auto creating = bridge.create(std::move(password));
    CreatedVault created = co_await std::move(creating);
    co_await lifecycle->unlocked();
    // `created` wipes the recovery key text when it goes; the reply text wipes itself once delivered.
    co_return created;
}

Awaitable<Snapshot> vault_unlock(const Context& context, SecretString secret, bool recovery) {
    Bridge bridge = *context.bridge;
    auto lifecycle = context.lifecycle;
    auto gate = co_await lifecycle->gate().lock();
    auto unlocking = bridge.unlock(std::move(secret), recovery);
    Snapshot snapshot = co_await std::move(unlocking);
    co_await lifecycle->unlocked();
    co_return snapshot;
}

Awaitable<Snapshot> vault_restore(const Context& context, std::string backup, SecretString secret,
                                  bool recovery) {
    Bridge bridge = *context.bridge;
    auto lifecycle = context.lifecycle;
    auto connections = context.connections;
    auto gate = co_await lifecycle->gate().lock();
    co_await connections->close_all();
    auto restoring = bridge.restore(std::move(backup), std::move(secret), recovery);
    Snapshot snapshot = co_await std::move(restoring);
    co_await lifecycle->unlocked();
    co_return snapshot;
}

Awaitable<std::string> vault_archive_locked(const Context& context, bool confirmed) {
    Bridge bridge = *context.bridge;
    auto lifecycle = context.lifecycle;
    auto connections = context.connections;
    auto gate = co_await lifecycle->gate().lock();
    if (!confirmed || co_await bridge.is_unlocked())
        throw Error("Lock the vault and confirm before starting fresh");
    co_await connections->close_all();
    co_return co_await bridge.archive_locked();
}

Awaitable<void> vault_lock(const Context& context) {
    auto lifecycle = context.lifecycle;
    co_await lifecycle->lock();
}

} // namespace tolvane::app::bodies
