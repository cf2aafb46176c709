// Outside tools' requests: queued as "pending" jobs of the current access and saved before the tool is
// told, so the user always sees what an agent asked for.
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/text.hpp"

#include <algorithm>

namespace tolvane::app::agents {

namespace {

constexpr std::size_t kMaxLabelBytes = 128;
constexpr std::size_t kMaxNotesBytes = 16'384;
constexpr std::uint16_t kDefaultSshPort = 22;

void check_note(const Action::SaveNote& note) {
    const bool label_ok = !text::trim_white_space(note.label).empty() &&
                          note.label.size() <= kMaxLabelBytes && !text::has_control(note.label);
    const bool notes_ok = !text::trim_white_space(note.notes).empty() &&
                          note.notes.size() <= kMaxNotesBytes && note.notes.find('\0') == std::string::npos;
    if (!label_ok || !notes_ok)
        throw Error("Invalid note");
}

// The saved host's own user, address and port, without what its groups would lend it.
std::string host_address(const vault::records::Host& host) {
    return std::string(host.username.view()) + "@" + std::string(host.address.view()) + ":" +
           std::to_string(host.port.value_or(kDefaultSshPort));
}

} // namespace

Awaitable<Job> Agent::request(AccessGrant grant, Action action) {
    auto self = shared_from_this();
    const Change change = co_await begin_change();
    // The wait for the change lock may have outlasted the grant: a lock or a new access meanwhile.
    co_await recheck(grant);

    std::string host_id;
    std::optional<std::string> session_address;
    if (const auto* note = action.save_note()) {
        check_note(*note);
        host_id = note->host_id;
    } else if (const auto* connect = action.connect()) {
        host_id = connect->host_id;
    } else if (const auto* execute = action.execute()) {
        if (!valid_command(execute->command) || execute->timeout_seconds < 1 ||
            execute->timeout_seconds > kMaxTimeoutSeconds)
            throw Error("Invalid command or timeout");
        View view = co_await session(grant, execute->session_id);
        if (view.status != "connected")
            throw Error("Session is not connected");
        host_id = view.host_id;
        session_address = view.address + ":" + std::to_string(view.port);
    }
    if (!grant.config.grants(host_id))
        throw Error("Host access was not granted");

    const Snapshot snapshot = co_await bridge_.snapshot();
    auto host = std::find_if(snapshot.hosts.begin(), snapshot.hosts.end(),
                             [&](const vault::records::Host& h) { return h.id.view() == host_id; });
    if (host == snapshot.hosts.end())
        throw Error("Host unavailable");

    Job job;
    job.host_id = host_id;
    job.host_label = std::string(host->label.view());
    job.address = session_address ? *session_address : host_address(*host);
    job.action = std::move(action);
    job.state = states::kPending;
    job.origin = Origin::Agent;
    job.epoch = grant.epoch;
    job.revision = snapshot.revision;
    job.cancel = grant.cancel.child();
    // The limits and the append under one lock of the list, so concurrent requests cannot pass them.
    co_await jobs_.with([&](std::vector<Job>& list) {
        if (count_pending(list) >= kMaxPendingRequests)
            throw Error("Review pending requests before adding more");
        make_room(list, "Agent activity limit reached");
        // The snapshot waited for the vault mutex: a lock may have begun meanwhile.
        if (bridge_.lock_epoch() != grant.epoch || grant.cancel.is_cancelled())
            throw Error("Agent access expired");
        job.id = new_id();
        job.created_at = now_seconds();
        list.push_back(job);
    });

    // No co_await inside a handler: the failure is noted and the job taken back after it.
    bool saved = true;
    try {
        co_await persist(change, grant.epoch);
    } catch (...) {
        saved = false;
    }
    if (!saved) {
        co_await jobs_.with([&](std::vector<Job>& list) { remove_job_by_id(list, job.id); });
        throw Error("Request was not queued because its review could not be saved");
    }
    std::optional<Job> queued = co_await jobs_.copy(job.id);
    co_return queued ? std::move(*queued) : job;
}

Awaitable<Record> Agent::job(const AccessGrant& grant, std::string id) {
    auto self = shared_from_this();
    co_return co_await jobs_.with([&](std::vector<Job>& list) {
        const Job* found = JobList::find(list, id, [&](const Job& j) {
            return j.origin == Origin::Agent && j.epoch == grant.epoch && grant.config.grants(j.host_id);
        });
        if (!found)
            throw Error("Request not found in this access session");
        return Record::from(*found);
    });
}

} // namespace tolvane::app::agents
