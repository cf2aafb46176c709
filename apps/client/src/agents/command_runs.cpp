// The user's own one-off command runs: jobs of origin user, started without review.
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/text.hpp"

#include <algorithm>
#include <chrono>

namespace tolvane::app::agents {

namespace {

// Tabs and line feeds make multi-line scripts; every other control character (a carriage return or an
// escape sequence above all) and every format character (a right-to-left override, a zero-width space)
// could make the command shown differ from the command run.
bool allowed(char32_t c) {
    // Tested first because both are control characters themselves and the check below would refuse
    // them.
    if (c == U'\t' || c == U'\n')
        return true;
    return !text::is_control(c) && !text::is_format(c);
}

} // namespace

// The limit counts bytes, not characters. Text that is blank after trimming, or that next_scalar
// cannot read at some position, is refused; the loop relies on that call to move `pos` on.
bool valid_command(std::string_view command) {
    if (text::trim_white_space(command).empty() || command.size() > kMaxCommandBytes)
        return false;
    std::size_t pos = 0;
    while (pos < command.size()) {
        auto c = text::next_scalar(command, pos);
        if (!c || !allowed(*c))
            return false;
    }
    return true;
}

std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A negative count would turn into a huge unsigned time. The cast rounds towards zero, so half
    // a second before 1970 still gives 0 and passes.
    if (seconds < 0)
        throw Error("System clock is set before 1970");
    return static_cast<std::uint64_t>(seconds);
}

// Returns as soon as the run is saved and started, so the reply says "running" and normally has no
// result yet. The change lock is held from the first step to the last.
Awaitable<Record> Agent::run_ui(std::string session_id, std::string command, std::uint64_t timeout_seconds) {
    auto self = shared_from_this();
    const Change change = co_await begin_change();
    if (!valid_command(command) || timeout_seconds < 1 || timeout_seconds > kMaxTimeoutSeconds)
        throw Error("Invalid command or timeout");
    // Read before the waits below: if the vault is locked during one of them, persist_history
    // finds a different epoch and refuses, and nothing starts.
    const std::uint64_t epoch = bridge_.lock_epoch();
    const std::uint64_t revision = (co_await bridge_.snapshot()).revision;

    auto rows = co_await connections_->views();
    auto row = std::find_if(rows.begin(), rows.end(),
                            [&](const View& v) { return v.id == session_id && v.status == "connected"; });
    if (row == rows.end())
        throw Error("Choose a connected session");
    co_await connections_->get(session_id);

    async::CancellationToken scope = bridge_.sync_token().child();
    // Tried, not waited for, because the change lock is held and waiting would block every other
    // change until a run ended. It comes before the job is listed, so a refusal leaves nothing to
    // undo. Approved agent requests draw on the same permits.
    auto permit = operations_.try_acquire();
    if (!permit)
        throw Error("Two operations are running; wait before running another command");

    Job job;
    job.id = new_id();
    job.host_id = row->host_id;
    job.host_label = row->label;
    job.address = row->address + ":" + std::to_string(row->port);
    job.action = Action{Action::Execute{session_id, std::move(command), timeout_seconds}};
    job.state = states::kRunning;
    job.created_at = now_seconds();
    job.origin = Origin::User;
    // A child token of its own, so that cancel_ui can cancel this job without cancelling the
    // scope.
    job.cancel = scope.child();
    job.epoch = epoch;
    job.revision = revision;

    // The list gets a copy; the local job is still needed for the save's undo, the reply and the
    // start.
    co_await jobs_.with([&](std::vector<Job>& list) {
        make_room(list, "Command history is busy");
        list.push_back(job);
    });

    // No co_await inside a handler: the failure is kept and the job taken back after it.
    std::optional<Error> failure;
    try {
        co_await persist_history(change, std::nullopt, epoch, false);
    } catch (const Error& e) {
        failure.emplace("Nothing ran because its command could not be saved", e);
    } catch (...) {
        failure.emplace("Nothing ran because its command could not be saved");
    }
    if (failure) {
        co_await jobs_.with([&](std::vector<Job>& list) { remove_job_by_id(list, job.id); });
        throw *failure; // the permit goes back as the frame unwinds
    }
    // Taken before the job is moved into its task on the next line.
    Record record = Record::from(job);
    spawn_job(std::move(job), std::move(scope), std::move(*permit));
    co_return record;
}

// An agent's job, or one from before the last lock, counts as not found. A finished command is no
// error: it stays as it is and the history is saved all the same.
Awaitable<void> Agent::cancel_ui(std::string id) {
    auto self = shared_from_this();
    const Change change = co_await begin_change();
    const std::uint64_t epoch = bridge_.lock_epoch();
    if (!co_await bridge_.is_unlocked())
        throw Error("Vault is locked");
    co_await jobs_.with([&](std::vector<Job>& list) {
        Job* job = JobList::find(list, id,
                                 [&](const Job& j) { return j.origin == Origin::User && j.epoch == epoch; });
        if (!job)
            throw Error("Command not found");
        if (job->state == states::kRunning) {
            // The state stays "running" here, unlike in cancel for agent requests: the job's task
            // records how the command ended.
            job->cancel.cancel();
            job->error = "Cancellation requested. Remote completion may remain unknown.";
        }
    });
    co_await persist_history(change, std::nullopt, epoch, false);
}

} // namespace tolvane::app::agents
