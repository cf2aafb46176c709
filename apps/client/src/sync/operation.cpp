#include "tolvane/app/sync/sync.hpp"
#include "tolvane/app/vault/unlocked.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/sync_client/client.hpp"
#include "tolvane/sync_client/merge.hpp"

#include <tuple>

namespace tolvane::app::sync {

using sync_client::client::Client;
using sync_client::client::Save;
using sync_client::state::Document;
using sync_client::state::State;

namespace {

constexpr const char* kCancelled = "Vault locked; sync cancelled";

// Writes the client's state (and a merged shared document) into the open vault, on the operation's own
// task while it holds the vault mutex. A lock that began meanwhile wins: nothing more is saved.
Save vault_save(Unlocked& vault, const async::CancellationToken& token) {
    return [&vault, token](const State& state, const Document* document) {
        if (token.is_cancelled())
            throw Error(kCancelled);
        vault::records::VaultData next =
            document ? sync_client::merge::apply(vault.data(), document->value()) : vault.data().clone();
        // The encoded text moves into the document; the moved-from buffer wipes itself.
        next.sync_state = state.encode();
        vault.save(std::move(next));
    };
}

// The automatic loop checked the same before it queued for the mutex; either may have changed since.
void check_automatic(const Bridge& bridge, const State& state) {
    if (!bridge.window_focused().load(std::memory_order_acquire) || !state.automatic_ready())
        throw Error("Automatic sync is waiting");
}

// The enrollment an approval names, as "sync_pending" listed it; bounded before it is parsed.
sync_protocol::Enrollment approval_enrollment(const Action& action) {
    if (action.enrollment_json.size() > kMaxEnrollmentJson)
        throw Error("Enrollment exceeds limit");
    return sync_client::client::read_enrollment(action.enrollment_json.view());
}

// A choice between conflict versions is made on the list the user saw: the vault revision it was read at
// must still be the vault's.
void check_conflicts_unchanged(const Action& action, std::uint64_t revision) {
    if (action.expected_revision != revision)
        throw Error("Conflicts changed; reload before choosing a version");
}

// `document`: the vault's document as the operation found it, at vault revision `revision`; the sync,
// rotate, revoke and resolve flows read it.
Awaitable<void> run(Client& client, const Action& action, const Save& save,
                    const vault::records::VaultData& document, std::uint64_t revision) {
    using Kind = Action::Kind;
    switch (action.kind) {
    case Kind::Password:
        co_await client.password(save, action.password);
        break;
    case Kind::Mfa:
        co_await client.mfa(save, std::string(action.method.view()), action.proof);
        break;
    case Kind::Refresh:
        co_await client.refresh(save);
        break;
    case Kind::Logout:
        co_await client.logout(save);
        break;
    case Kind::Pause:
        // Nothing goes to the service: one direct save.
        client.state().paused = action.flag;
        client.state().stage = action.flag ? "Paused" : "Ready to sync";
        client.usable();
        save(client.state(), nullptr);
        break;
    case Kind::Automatic:
        client.state().automatic = action.flag;
        client.usable();
        save(client.state(), nullptr);
        break;
    case Kind::Enroll:
        co_await client.enroll(save);
        break;
    case Kind::Approve:
        co_await client.approve(save, approval_enrollment(action),
                                std::string(action.compared_digest.view()));
        break;
    case Kind::Sync:
        co_await client.sync_once(save, document);
        break;
    case Kind::Rotate:
        co_await client.rotate(save, document);
        break;
    case Kind::Revoke:
        co_await client.rotate(save, document, action.device_id);
        break;
    case Kind::Resolve:
        check_conflicts_unchanged(action, revision);
        client.resolve(static_cast<std::size_t>(action.index), action.remote, document, save);
        break;
    }
}

} // namespace

Awaitable<OperationResult> operation(const Bridge& bridge, Action action, bool automatic) {
    Bridge self = bridge; // the coroutine may outlive the caller's handle
    // Held for the whole operation, requests included: no vault edit or lock interleaves with a flow.
    auto held = co_await self.guard();
    const async::CancellationToken token = self.sync_token();
    Unlocked& vault = held.open();

    Client client(self.blocking_pool(), State::decode(vault.data().sync_state.view()));
    if (automatic)
        check_automatic(self, client.state());
    const Save save = vault_save(vault, token);
    // A copy: the flow's saves replace the open document while the flow still reads this one.
    const vault::records::VaultData document = vault.data().clone();
    const std::uint64_t revision = vault.revision();
    // The two-argument race: g++ 12 traps in the throwing void form of until_cancelled.
    if (!co_await async::until_cancelled(token, run(client, action, save, document, revision)))
        throw Error(kCancelled);
    co_return OperationResult{view_of(&client.state()), vault.snapshot()};
}

Awaitable<std::tuple<View, Snapshot>> action(const Bridge& bridge, Action action) {
    Bridge self = bridge;
    std::optional<OperationResult> result;
    std::exception_ptr failure;
    try {
        auto pending = operation(self, std::move(action), false);
        result = co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    // The vault mutex is released by now; the automatic loop watches the marker.
    self.sync_marker().fetch_add(1);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::tuple<View, Snapshot>{std::move(result->view), std::move(result->snapshot)};
}

Awaitable<std::vector<sync_protocol::Enrollment>> pending(const Bridge& bridge) {
    Bridge self = bridge;
    auto held = co_await self.guard();
    const async::CancellationToken token = self.sync_token();
    Unlocked& vault = held.open();

    Client client(self.blocking_pool(), State::decode(vault.data().sync_state.view()));
    const Save save = vault_save(vault, token);
    auto listed = co_await async::until_cancelled(token, client.pending(save));
    if (!listed)
        throw Error(kCancelled);
    co_return std::move(*listed);
}

} // namespace tolvane::app::sync
