// The user's review of agent requests (approve or deny) and the cancellation of agent requests, shared by
// the app's command and the MCP tool.
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"

#include <algorithm>

namespace tolvane::app::agents {

namespace {

bool decidable(const Job& job, const AccessGrant& grant) {
    return job.state == states::kPending && job.epoch == grant.epoch && grant.config.grants(job.host_id) &&
           !job.cancel.is_cancelled();
}

} // namespace

Awaitable<void> Agent::decide(std::string id, bool approve) {
    auto self = shared_from_this();
    const Change change = co_await begin_change();
    AccessGrant grant = co_await access();
    if (!co_await bridge_.is_unlocked())
        throw Error("Vault is locked");

    std::optional<async::Permit> permit;
    co_await jobs_.with([&](std::vector<Job>& list) {
        Job* job = JobList::find(list, id);
        if (!job)
            throw Error("Request not found");
        if (!decidable(*job, grant))
            throw Error("Request is no longer pending");
        if (approve) {
            permit = operations_.try_acquire();
            if (!permit)
                throw Error("Two agent operations are running; wait before approving another");
            job->state = states::kRunning;
        } else {
            job->state = states::kDenied;
        }
    });

    if (!approve) {
        // The denial stays in memory when the save fails; the next successful save records it.
        co_await persist_history(change, std::nullopt, grant.epoch, false);
        co_return;
    }

    // Nothing may start before the approval is on disk: a crash must never leave a run with no record.
    // No co_await inside a handler: the failure is kept and the job put back after it.
    std::optional<Error> failure;
    try {
        co_await persist_history(change, std::nullopt, grant.epoch, false);
    } catch (const Error& e) {
        failure.emplace("Nothing ran because its approval could not be saved", e);
    } catch (...) {
        failure.emplace("Nothing ran because its approval could not be saved");
    }
    const std::optional<Job> started = co_await jobs_.with([&](std::vector<Job>& list) -> std::optional<Job> {
        Job* job = JobList::find(list, id);
        if (!job)
            return std::nullopt;
        if (failure)
            job->state = states::kPending;
        return *job;
    });
    if (failure)
        throw *failure; // the permit goes back as the frame unwinds
    if (started)
        spawn_job(*started, grant.cancel, std::move(*permit));
}

Awaitable<void> Agent::cancel(std::string id) {
    auto self = shared_from_this();
    const Change change = co_await begin_change();
    AccessGrant grant = co_await access();
    co_await jobs_.with([&](std::vector<Job>& list) {
        Job* job = JobList::find(list, id, [](const Job& j) { return j.origin == Origin::Agent; });
        if (!job)
            throw Error("Request not found");
        if (is_active(job->state)) {
            job->cancel.cancel();
            job->state = job->state == states::kPending ? states::kCancelled : states::kUnknown;
        }
    });
    co_await persist_history(change, std::nullopt, grant.epoch, false);
}

} // namespace tolvane::app::agents
