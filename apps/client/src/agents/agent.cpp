/*
 * Holds the agent access that is in force and decides whether a caller may still use it. `access`
 * hands out a copy of the grant, which callers carry across suspensions and pass to `recheck` or
 * `session`. A grant dies when its token is cancelled or the vault's lock epoch moves on. Changes
 * such as `stop` take the change lock first, then `end_access` withdraws the access, settles the
 * agent's jobs and saves the history.
 */
#include "tolvane/app/agents/agent.hpp"

#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/error.hpp"

#include <algorithm>

namespace tolvane::app::agents {

namespace {

constexpr const char* kAccessExpired = "Agent access expired; unlock and reconnect it in the app";

} // namespace

// Returns a copy because the pointer from `find` is good only while the list is held.
Awaitable<std::optional<Job>> JobList::copy(std::string id) {
    co_return co_await with([&](std::vector<Job>& list) -> std::optional<Job> {
        const Job* job = find(list, id);
        return job ? std::optional<Job>(*job) : std::nullopt;
    });
}

Agent::Agent(Bridge bridge_handle, std::shared_ptr<Connections> connection_manager,
             async::Runtime::executor_type executor, ServeAccess serve)
    : bridge_(std::move(bridge_handle))
    , connections_(std::move(connection_manager))
    , executor_(executor)
    , serve_(std::move(serve)) {}

// The object must be owned by a shared_ptr from the start, since its coroutines call
// `shared_from_this` to stay alive while suspended.
std::shared_ptr<Agent> Agent::create(Bridge bridge, std::shared_ptr<Connections> connections,
                                     async::Runtime::executor_type executor, ServeAccess serve) {
    return std::shared_ptr<Agent>(
        new Agent(std::move(bridge), std::move(connections), executor, std::move(serve)));
}

// The returned `Change` holds the lock until it is destroyed. `end_access` takes one as a
// parameter, so a caller has to show it has the lock.
Awaitable<Change> Agent::begin_change() {
    co_return Change(co_await change_lock_.lock());
}

Awaitable<AccessGrant> Agent::access() {
    auto self = shared_from_this();
    co_return co_await access_.with([&](std::optional<Access>& current) {
        if (!current)
            throw Error("Agent access is disabled");
        if (current->cancel.is_cancelled() || current->epoch != bridge_.lock_epoch())
            throw Error(kAccessExpired);
        return AccessGrant{current->config, current->epoch, current->cancel};
    });
}

// Both checks are needed. If access was enabled again meanwhile, `access` succeeds for the new
// grant, but the caller's older one has been cancelled and must still be refused.
Awaitable<void> Agent::recheck(const AccessGrant& grant) {
    auto self = shared_from_this();
    co_await access();
    if (grant.cancel.is_cancelled() || grant.epoch != bridge_.lock_epoch())
        throw Error(kAccessExpired);
}

Awaitable<View> Agent::session(const AccessGrant& grant, std::string session_id) {
    auto self = shared_from_this();
    auto rows = co_await connections_->views();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const View& v) { return v.id == session_id; });
    if (row == rows.end())
        throw Error("Session not found");
    if (!grant.config.grants(row->host_id))
        throw Error("Host access was not granted");
    co_return std::move(*row);
}

Awaitable<View> Agent::session(std::string session_id) {
    auto self = shared_from_this();
    const AccessGrant grant = co_await access();
    co_return co_await session(grant, std::move(session_id));
}

Awaitable<void> Agent::stop() {
    auto self = shared_from_this();
    const Change change = co_await begin_change();
    co_await end_access(change);
}

// The access is withdrawn before anything is saved, so a save that throws still leaves it ended.
Awaitable<void> Agent::end_access(const Change& change) {
    auto self = shared_from_this();
    co_await access_.with([](std::optional<Access>& current) {
        if (current) {
            current->cancel.cancel();
            current.reset();
        }
    });
    const std::optional<std::uint64_t> first_epoch =
        co_await jobs_.with([](std::vector<Job>& list) -> std::optional<std::uint64_t> {
            for (auto& job : list) {
                if (job.origin != Origin::Agent || !is_active(job.state))
                    continue;
                job.cancel.cancel();
                // A pending job had not begun, so it is cancelled for certain; one further along
                // may have had an effect already, so its outcome is unknown.
                job.state = job.state == states::kPending ? states::kCancelled : states::kUnknown;
            }
            if (list.empty())
                return std::nullopt;
            return list.front().epoch;
        });
    if (!first_epoch)
        co_return;
    if (!co_await bridge_.is_unlocked())
        co_return;
    co_await persist_history(change, std::nullopt, *first_epoch, false);
}

// Jobs from the user go too, not just the agent's.
Awaitable<void> Agent::clear_on_lock() {
    auto self = shared_from_this();
    try {
        co_await stop();
    } catch (...) {
        // Nothing can be saved with the vault closed; the jobs are forgotten below either way.
    }
    co_await jobs_.with([](std::vector<Job>& list) { list.clear(); });
}

} // namespace tolvane::app::agents
