// The user's review of agent requests (approve or deny) and the cancellation of agent requests, shared by
// the app's command and the MCP tool.
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"

#include <algorithm>

namespace tolvane::app::agents {

namespace {

Job* first_with_id(std::vector<Job>& list, std::string_view id) {
    auto job = std::find_if(list.begin(), list.end(), [&](const Job& j) { return j.id == id; });
    return job == list.end() ? nullptr : &*job;
}

bool decidable(const Job& job, const AccessGrant& grant) {
    return job.state == states::kPending && job.epoch == grant.epoch && grant.config.grants(job.host_id) &&
           !job.cancel.is_cancelled();
}

} // namespace

Awaitable<void> Agent::decide(std::string id, bool approve) {
    auto self = shared_from_this();
    auto held = co_await change_lock.lock();
    AccessGrant grant = co_await access();
    if (!co_await bridge.is_unlocked())
        throw Error("Vault is locked");

    std::optional<async::Permit> permit;
    {
        auto list = co_await jobs.lock();
        Job* job = first_with_id(*list, id);
        if (!job)
            throw Error("Request not found");
        if (!decidable(*job, grant))
            throw Error("Request is no longer pending");
        if (approve) {
            permit = operations.try_acquire();
            if (!permit)
                throw Error("Two agent operations are running; wait before approving another");
            job->state = states::kRunning;
        } else {
            job->state = states::kDenied;
        }
    }

    if (!approve) {
        // The denial stays in memory when the save fails; the next successful save records it.
        co_await persist_history(std::nullopt, grant.epoch, false);
        co_return;
    }

    // Nothing may start before the approval is on disk: a crash must never leave a run with no record.
    // No co_await inside a handler: the failure is kept and the job put back after it.
    std::optional<Error> failure;
    try {
        co_await persist_history(std::nullopt, grant.epoch, false);
    } catch (const Error& e) {
        failure.emplace("Nothing ran because its approval could not be saved", e);
    } catch (...) {
        failure.emplace("Nothing ran because its approval could not be saved");
    }
    std::optional<Job> started;
    {
        auto list = co_await jobs.lock();
        if (Job* job = first_with_id(*list, id)) {
            if (failure)
                job->state = states::kPending;
            else
                started = *job;
        }
    }
    if (failure)
        throw *failure; // the permit goes back as the frame unwinds
    if (started)
        spawn_job(std::move(*started), grant.cancel, std::move(*permit));
}

Awaitable<void> Agent::cancel(std::string id) {
    auto self = shared_from_this();
    auto held = co_await change_lock.lock();
    AccessGrant grant = co_await access();
    {
        auto list = co_await jobs.lock();
        auto job = std::find_if(list->begin(), list->end(),
                                [&](const Job& j) { return j.id == id && j.origin == Origin::Agent; });
        if (job == list->end())
            throw Error("Request not found");
        if (is_active(job->state)) {
            job->cancel.cancel();
            job->state = job->state == states::kPending ? states::kCancelled : states::kUnknown;
        }
    }
    co_await persist_history(std::nullopt, grant.epoch, false);
}

} // namespace tolvane::app::agents
