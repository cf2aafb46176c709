#include "tolvane/app/agents/agent.hpp"

#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/error.hpp"

#include <algorithm>

namespace tolvane::app::agents {

Agent::Agent(Bridge bridge_handle, std::shared_ptr<Connections> connection_manager,
             async::Runtime::executor_type executor)
    : bridge(std::move(bridge_handle))
    , connections(std::move(connection_manager))
    , executor_(executor) {}

std::shared_ptr<Agent> Agent::create(Bridge bridge, std::shared_ptr<Connections> connections,
                                     async::Runtime::executor_type executor) {
    return std::shared_ptr<Agent>(new Agent(std::move(bridge), std::move(connections), executor));
}

Awaitable<AccessGrant> Agent::access() {
    auto self = shared_from_this();
    auto current = co_await current_access.lock();
    if (!*current)
        throw Error("Agent access is disabled");
    const Access& granted = **current;
    if (granted.cancel.is_cancelled() || granted.epoch != bridge.lock_epoch())
        throw Error("Agent access expired; unlock and reconnect it in the app");
    co_return AccessGrant{granted.config, granted.epoch, granted.cancel};
}

Awaitable<View> Agent::session(std::string session_id) {
    auto self = shared_from_this();
    AccessGrant grant = co_await access();
    auto rows = co_await connections->views();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const View& v) { return v.id == session_id; });
    if (row == rows.end())
        throw Error("Session not found");
    if (!grant.config.grants(row->host_id))
        throw Error("Host access was not granted");
    co_return std::move(*row);
}

Awaitable<void> Agent::stop() {
    auto self = shared_from_this();
    auto held = co_await change_lock.lock();
    co_await end_access();
}

Awaitable<void> Agent::end_access() {
    auto self = shared_from_this();
    {
        auto current = co_await current_access.lock();
        if (*current) {
            (*current)->cancel.cancel();
            current->reset();
        }
    }
    std::optional<std::uint64_t> first_epoch;
    {
        auto list = co_await jobs.lock();
        for (auto& job : *list) {
            if (job.origin != Origin::Agent || !is_active(job.state))
                continue;
            job.cancel.cancel();
            job.state = job.state == states::kPending ? states::kCancelled : states::kUnknown;
        }
        if (!list->empty())
            first_epoch = list->front().epoch;
    }
    if (!first_epoch)
        co_return;
    if (!co_await bridge.is_unlocked())
        co_return;
    co_await persist_history(std::nullopt, *first_epoch, false);
}

Awaitable<void> Agent::clear_on_lock() {
    auto self = shared_from_this();
    try {
        co_await stop();
    } catch (...) {
        // Nothing can be saved with the vault closed; the jobs are forgotten below either way.
    }
    auto list = co_await jobs.lock();
    list->clear();
}

} // namespace tolvane::app::agents
