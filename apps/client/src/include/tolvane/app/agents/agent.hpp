#pragma once

#include "tolvane/app/commands.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/guarded.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/connection_core/exec/execution.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// Agent access to granted hosts and the reviewed work items (jobs) that outside tools and the user's own
// command runs create; the saved side of it lives in agent_history.hpp.
namespace tolvane::app::agents {

using connection_core::exec::Execution;

// What the user granted an outside tool. Lives in memory only, never in the vault.
struct AccessConfig {
    std::vector<std::string> host_ids; // saved host ids; repeats allowed
    bool read_files = false;
    bool read_library = false;

    // {"hostIds","readFiles","readLibrary"}, all required and nothing else, or the array of the three values.
    static AccessConfig read(const json::Value& value);
    bool grants(std::string_view host_id) const;
};
void write(json::Writer& out, const AccessConfig& config);

// What a job is to do: a JSON object tagged by "kind" ("connect", "execute", "saveNote").
struct Action {
    struct Connect {
        std::string host_id;
    };
    struct Execute {
        std::string session_id;
        std::string command;
        std::uint64_t timeout_seconds = 0;
    };
    struct SaveNote {
        std::string host_id;
        std::string label;
        std::string notes;
    };
    std::variant<Connect, Execute, SaveNote> value;

    // Strict: the kind and every field of its variant required, nothing else, no key twice (the caller's
    // parse refuses repeats). The length rules are applied where jobs are created, not here.
    static Action read(const json::Value& value);

    const Connect* connect() const noexcept { return std::get_if<Connect>(&value); }
    const Execute* execute() const noexcept { return std::get_if<Execute>(&value); }
    const SaveNote* save_note() const noexcept { return std::get_if<SaveNote>(&value); }
};
// `Out` is json::Writer, json::BasicWriter<SecretString> or json::TreeWriter.
template <class Out> void write(Out& out, const Action& action);

// The seven job states; "pending" and "running" are the active ones.
namespace states {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kUnknown = "unknown";
bool is_known(std::string_view state) noexcept;
} // namespace states
bool is_active(std::string_view state) noexcept;

enum class Origin { Agent, User };
std::string_view origin_name(Origin origin) noexcept; // "agent" or "user"

// The sentence of a job whose access ended, whose vault was locked or whose run was cancelled.
inline constexpr std::string_view kAccessEnded =
    "Access ended. Remote completion is unknown; inspect before retrying.";

// One reviewed work item: an agent request or a user command run.
struct Job {
    // Serialized, in this order.
    std::string id;
    std::string host_id;
    std::string host_label;
    std::string address;
    Action action;
    std::string state;
    std::uint64_t created_at = 0;
    std::optional<Execution> result;
    std::optional<std::string> session_id;
    std::optional<std::string> error;

    // In memory only. Copies of a job share its cancellation token.
    Origin origin = Origin::Agent;
    async::CancellationToken cancel;
    std::uint64_t epoch = 0;
    // The vault revision a "connect" opens its host pinned to; moved on by the history's own saves.
    std::uint64_t revision = 0;
};
// {"id","hostId","hostLabel","address","action","state","createdAt","result","sessionId","error"}.
template <class Out> void write(Out& out, const Job& job);
std::string to_json(const Job& job);
json::Value to_value(const Job& job);

// The current grant of access to outside tools.
struct Access {
    AccessConfig config;
    std::string endpoint;            // "http://127.0.0.1:PORT/mcp"
    async::CancellationToken cancel; // child of the bridge's token; ends the server and every agent job
    std::uint64_t epoch = 0;         // the lock epoch when access was enabled
};

// What Agent::access hands out: copies, so no lock is held by the caller.
struct AccessGrant {
    AccessConfig config;
    std::uint64_t epoch = 0;
    async::CancellationToken cancel;
};

// The reply of "agent_enable": where the outside tool connects and its bearer token, shown once.
struct AgentConnection {
    std::string endpoint; // "http://127.0.0.1:PORT/mcp"
    SecretString token;   // 64 lowercase hex digits; kept otherwise only by the endpoint
};

struct Record;
struct AgentStatus;
struct Activity;

// Removes every job with that id, keeping the order of the rest (a job whose first save failed).
void remove_job_by_id(std::vector<Job>& jobs, std::string_view id);
// The jobs waiting for review, whatever their origin.
std::size_t count_pending(const std::vector<Job>& jobs);
// Before a job is added: at kMaxJobsInMemory jobs the oldest finished one leaves; `full` when all are active.
void make_room(std::vector<Job>& jobs, std::string_view full);

// At most this many jobs are kept in memory when a user run is added.
inline constexpr std::size_t kMaxJobsInMemory = 100;
// The output kept in memory across all jobs, stdout and stderr bytes together.
inline constexpr std::size_t kJobOutputBudget = 4'194'304;
inline constexpr std::string_view kOutputDiscarded =
    "Older output was discarded from memory. Save important results as notes.";

// At most this many requests wait for review at once.
inline constexpr std::size_t kMaxPendingRequests = 20;
// Commands run on a host: at most this long, and for 1 to this many seconds.
inline constexpr std::size_t kMaxCommandBytes = 8192;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 120;
// Not blank, within the size, no NUL, no control character but tab and line feed, and no format
// character: a carriage return, an escape sequence or a right-to-left override could make the command the
// user reviews differ from the command that runs.
bool valid_command(std::string_view command);
// Whole seconds since 1970; a clock set before it is an error.
std::uint64_t now_seconds();

// Drops the results of the oldest jobs until the output they hold fits the budget.
void apply_memory_budget(std::vector<Job>& jobs);

// A value reached only through a plain function run under its lock. The function cannot await, so the
// lock is never held across a vault save, a network exchange or another lock: no order between this lock
// and any other can be broken. Capture by reference only (the g++ 12 trap of common/async/async.hpp), and
// return copies, never pointers into the value.
template <class T> class Held {
public:
    template <class F> Awaitable<std::invoke_result_t<F&, T&>> with(F f) {
        auto value = co_await value_.lock();
        co_return f(*value);
    }

private:
    async::Guarded<T> value_;
};

// The jobs in memory, in creation order.
class JobList : public Held<std::vector<Job>> {
public:
    // The one look-up of a job by id: the first job with it that `also` accepts, or null. For use inside
    // `with`.
    template <class Also = bool (*)(const Job&)>
    static Job* find(
        std::vector<Job>& list, std::string_view id, Also also = [](const Job&) { return true; }) {
        for (auto& job : list)
            if (job.id == id && also(job))
                return &job;
        return nullptr;
    }

    // A copy of the job with this id, if it is still in memory.
    Awaitable<std::optional<Job>> copy(std::string id);
};

// Proof that the caller holds the agent's change lock, taken first by every step that changes the access,
// the job list or the saved history, so that those never interleave. It may be held across a vault save
// and across starting a connection; the lock goes back with the last move of it.
class Change {
public:
    Change(Change&&) noexcept = default;
    Change& operator=(Change&&) noexcept = default;

private:
    friend class Agent;
    explicit Change(async::OwnedGuard guard) noexcept
        : guard_(std::move(guard)) {}
    async::OwnedGuard guard_;
};

// The one agent object of the process: the current access, the jobs in memory, the change lock and the
// two operation permits. Lock order: a Change first; the access slot and the job list only inside `with`,
// which cannot take anything else; the vault mutex only outside both.
class Agent : public std::enable_shared_from_this<Agent> {
public:
    // No access, no jobs, two free permits. Job tasks run on `executor`.
    static std::shared_ptr<Agent> create(Bridge bridge, std::shared_ptr<Connections> connections,
                                         async::Runtime::executor_type executor);

    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Waits for the change lock.
    Awaitable<Change> begin_change();

    // ---- checks (any time; only the access slot and the slot table are taken) ----

    // The current grant: "Agent access is disabled", or "Agent access expired; unlock and reconnect it in
    // the app" once its token is cancelled or the vault was locked since it was enabled.
    Awaitable<AccessGrant> access();
    // After a wait: `grant` must still be the current access, refused as access() refuses, and as expired
    // once its own token is cancelled (a new access replaced it).
    Awaitable<void> recheck(const AccessGrant& grant);
    // The row of a session the agent may use under `grant`: "Session not found", "Host access was not
    // granted". The row's status is not judged here.
    Awaitable<View> session(const AccessGrant& grant, std::string session_id);
    // The same under the current grant, with its errors.
    Awaitable<View> session(std::string session_id);

    // ---- granting and ending access ----

    // "agent_enable": checks the hosts against the open vault, ends any previous access (its agent jobs
    // leave memory) and starts the MCP endpoint for the new one on a loopback port the system picks.
    Awaitable<AgentConnection> enable(AccessConfig config);

    // begin_change, then end_access.
    Awaitable<void> stop();
    // Ends the current access: cancels its token, marks the agent's active jobs (pending becomes
    // cancelled, running unknown) and saves the history while a vault is open.
    Awaitable<void> end_access(const Change& change);
    // The agent's step of the vault lock: stop (its failure ignored), then forget every job.
    Awaitable<void> clear_on_lock();

    // ---- jobs ----

    // Starts the detached task that carries out a job just set "running" and saved, and records its end:
    // vault first, then memory, then the permit goes back.
    void spawn_job(Job job, async::CancellationToken scope, async::Permit permit);

    // "agent_decide": approves (saved as "running" before it starts, on one of the two permits) or denies
    // a pending request of the current access.
    Awaitable<void> decide(std::string id, bool approve);
    // "agent_cancel" and request_cancel: a pending agent request becomes "cancelled", a running one
    // "unknown" (the remote side may finish anyway); a finished one is left as it is. Saved either way.
    Awaitable<void> cancel(std::string id);

    // An outside tool's request under `grant`, queued "pending" for review and saved before it is
    // returned (a copy).
    Awaitable<Job> request(AccessGrant grant, Action action);
    // request_result: an agent job of `grant` on a granted host, live in memory.
    Awaitable<Record> job(const AccessGrant& grant, std::string id);

    // "command_run": a user run on a connected session, saved as "running" before it starts.
    Awaitable<Record> run_ui(std::string session_id, std::string command, std::uint64_t timeout_seconds);
    // "command_cancel": asks a running user command to stop; its task records the end.
    Awaitable<void> cancel_ui(std::string id);

    // ---- history ----

    // Saves the records of the jobs of `epoch` (in clear mode only the active ones, over an empty history)
    // with `extra` in place of its job's own record. "Vault changed; history was not saved" after a lock
    // since `epoch`, "Vault is locked", the merge's and the save's errors.
    Awaitable<void> persist_history(const Change& change, std::optional<Record> extra, std::uint64_t epoch,
                                    bool clear);
    Awaitable<void> persist(const Change& change, std::uint64_t epoch);
    // "agent_clear_history".
    Awaitable<void> clear_history();

    // ---- views ----

    // The saved history as decode reads it, with the vault revision it was read at.
    Awaitable<std::pair<std::uint64_t, std::vector<Record>>> history();
    Awaitable<AgentStatus> status();
    Awaitable<Activity> activity();
    // One job in full, live or saved: "Vault is locked", "Request not found", decode's errors.
    Awaitable<Record> details(std::string id);

    // ---- state ----

    const Bridge bridge;
    const std::shared_ptr<Connections> connections;
    // The grant in force, absent while access is disabled.
    Held<std::optional<Access>>& current_access() noexcept { return access_; }
    JobList& jobs() noexcept { return jobs_; }
    // Permits free for approved agent jobs and user runs (two at most).
    std::size_t free_operations() const noexcept { return operations_.available(); }
    // One of the two permits, taken without waiting.
    std::optional<async::Permit> try_operation() { return operations_.try_acquire(); }

private:
    Agent(Bridge bridge, std::shared_ptr<Connections> connections, async::Runtime::executor_type executor);

    async::Runtime::executor_type executor_;
    async::AsyncMutex change_lock_;
    Held<std::optional<Access>> access_;
    JobList jobs_;
    async::Semaphore operations_{2};
};

} // namespace tolvane::app::agents
