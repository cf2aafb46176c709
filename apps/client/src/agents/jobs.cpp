// Carrying out a running job in a task of its own and recording how it ended.
#include "job_access.hpp"
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <chrono>

namespace tolvane::app::agents {

namespace {

namespace exec = connection_core::exec;

// What carrying out a job gave: an execution's result or a connection's new session.
struct Performed {
    std::optional<Execution> execution;
    std::optional<std::string> session_id;
};

// A job's outcome as its completion judges it: what was performed, or the failure's sentence.
struct JobOutcome {
    std::optional<Performed> performed;
    std::optional<std::string> failure;
};

Awaitable<Performed> connect(std::shared_ptr<Agent> agent, const Job& job, const Action::Connect& action) {
    // Held until the start has returned, so ending access cannot slip between the look-up and the start.
    const Change change = co_await agent->begin_change();
    // The live value, not the task's copy: every history save moves it past its own vault write.
    const std::optional<Job> live = co_await JobAccess(*agent).jobs().copy(job.id);
    if (!live)
        throw Error("Connection review ended");
    const std::uint64_t revision = live->revision;
    std::string slot = co_await JobAccess(*agent).connections().start_at_revision(
        action.host_id, std::nullopt, std::pair{revision, job.epoch});
    if (job.cancel.is_cancelled()) {
        try {
            co_await JobAccess(*agent).connections().close(slot);
        } catch (...) {
        }
        throw Error("Connection request cancelled");
    }
    co_return Performed{std::nullopt, std::move(slot)};
}

Awaitable<Performed> execute(std::shared_ptr<Agent> agent, const Job& job, const Action::Execute& action) {
    // The user's own runs need no grant; an agent's command is checked against it once more.
    if (job.origin == Origin::Agent)
        co_await agent->session(action.session_id);
    auto session = co_await JobAccess(*agent).connections().get(action.session_id);
    Execution result = co_await exec::execute(std::move(session), action.command,
                                              std::chrono::seconds(action.timeout_seconds), job.cancel);
    co_return Performed{std::move(result), std::nullopt};
}

Awaitable<Performed> save_note(std::shared_ptr<Agent> agent, const Job& job, const Action::SaveNote& action) {
    auto note = vault::records::Snippet::make_default();
    note.kind = vault::records::Text("note");
    note.label = vault::records::Text(action.label);
    note.notes = vault::records::Text(action.notes);
    note.host_id = vault::records::Text(action.host_id);
    co_await JobAccess(*agent).bridge().save_snippet_in_epoch(std::move(note), job.epoch);
    co_return Performed{};
}

Awaitable<Performed> perform(std::shared_ptr<Agent> agent, const Job& job) {
    if (job.epoch != JobAccess(*agent).bridge().lock_epoch() || job.cancel.is_cancelled())
        throw Error("Access ended");
    if (const auto* action = job.action.connect())
        co_return co_await connect(agent, job, *action);
    if (const auto* action = job.action.execute())
        co_return co_await execute(agent, job, *action);
    co_return co_await save_note(agent, job, *job.action.save_note());
}

// The final fields of the job, judged in this order: interrupted, failed, carried out.
void settle(Job& job, const JobOutcome& outcome, bool interrupted) {
    if (interrupted) {
        job.state = states::kUnknown;
        if (outcome.performed)
            job.result = outcome.performed->execution;
        job.error = std::string(kAccessEnded);
        return;
    }
    if (outcome.failure) {
        job.state = states::kFailed;
        job.error = *outcome.failure;
        return;
    }
    const Performed& done = *outcome.performed;
    job.state = done.execution ? done.execution->state : std::string(states::kCompleted);
    job.result = done.execution;
    job.session_id = done.session_id;
}

void note_unsaved_history(Job& job, const std::string& sentence) {
    std::string warning =
        "History could not be saved: " + sentence + ". Export important output before closing.";
    job.error = job.error ? *job.error + " " + warning : warning;
}

// Records the end: the saved history first, then the job in memory; the permit goes back only after both.
Awaitable<void> complete(std::shared_ptr<Agent> agent, const Job& job, const async::CancellationToken& scope,
                         const JobOutcome& outcome) {
    const Change change = co_await agent->begin_change();
    std::optional<Job> live = co_await JobAccess(*agent).jobs().copy(job.id);
    if (!live)
        co_return; // dropped by a new access or a lock: nothing is recorded
    Job& settled = *live;
    const bool interrupted = job.cancel.is_cancelled() || scope.is_cancelled() ||
                             JobAccess(*agent).bridge().lock_epoch() != job.epoch;
    settle(settled, outcome, interrupted);
    try {
        co_await agent->persist_history(change, Record::from(settled), job.epoch, false);
    } catch (...) {
        note_unsaved_history(settled, commands::error(std::current_exception()));
    }
    co_await JobAccess(*agent).jobs().with([&](std::vector<Job>& list) {
        if (Job* kept = JobList::find(list, job.id)) {
            kept->state = settled.state;
            kept->result = std::move(settled.result);
            kept->error = std::move(settled.error);
            kept->session_id = std::move(settled.session_id);
        }
        apply_memory_budget(list);
    });
}

Awaitable<void> run_job(std::shared_ptr<Agent> agent, Job job, async::CancellationToken scope,
                        async::Permit permit) {
    JobOutcome outcome;
    try {
        outcome.performed = co_await perform(agent, job);
    } catch (...) {
        outcome.failure = commands::error(std::current_exception());
    }
    try {
        co_await complete(agent, job, scope, outcome);
    } catch (...) {
        // Only a stopped run time gets here; the permit must still go back.
    }
    permit.release();
}

} // namespace

void Agent::spawn_job(Job job, async::CancellationToken scope, async::Permit permit) {
    auto task = run_job(shared_from_this(), std::move(job), std::move(scope), std::move(permit));
    // A handler of our own rather than `detached`: nothing may escape unseen and leave a permit held.
    boost::asio::co_spawn(executor_, std::move(task), [](std::exception_ptr) {});
}

} // namespace tolvane::app::agents
