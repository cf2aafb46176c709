#pragma once

#include "tolvane/app/agents/job.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/common/async/guarded.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/async/semaphore.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::app::test {
class AgentProbe;
}

// The owner of agent access to granted hosts and of the reviewed work items (jobs) that outside tools and
// the user's own command runs create; the records are in job.hpp, the saved side in agent_history.hpp.
namespace tolvane::app::agents {

// The reply of "agent_enable": where the outside tool connects and its bearer token, shown once.
struct AgentConnection {
    std::string endpoint; // "http://127.0.0.1:PORT/mcp"
    SecretString token;   // 64 lowercase hex digits; kept otherwise only by the endpoint
};

// "agent_decide" approving without the user's click or key press in the page (Context::user_activation).
inline constexpr std::string_view kApprovalNeedsUser =
    "Approving an agent request needs a click or key press in the app";

struct Record;
struct AgentStatus;
struct Activity;

// The jobs in memory, in creation order.
class JobList : public async::ShortGuarded<std::vector<Job>> {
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
    // Starts the endpoint of a newly granted access on its listener. The application passes the MCP
    // endpoint's; the agent itself knows nothing of the protocol it is served over.
    using ServeAccess =
        std::function<void(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<Agent> agent,
                           SecretString token, std::uint64_t epoch, async::CancellationToken cancel)>;

    // No access, no jobs, two free permits. Job tasks run on `executor`.
    static std::shared_ptr<Agent> create(Bridge bridge, std::shared_ptr<Connections> connections,
                                         async::Runtime::executor_type executor, ServeAccess serve);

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

private:
    // The tests reach the access slot, the permits, the vault handle, the job list and the job start
    // through it.
    friend class test::AgentProbe;
    // The job task reaches the job list, the vault and the connections through it (job_access.hpp).
    friend class JobAccess;
    // The MCP tools read the vault and the sessions through it (tool_access.hpp).
    friend class ToolAccess;

    Agent(Bridge bridge, std::shared_ptr<Connections> connections, async::Runtime::executor_type executor,
          ServeAccess serve);

    // Starts the detached task that carries out a job just set "running" and saved, and records its end:
    // vault first, then memory, then the permit goes back.
    void spawn_job(Job job, async::CancellationToken scope, async::Permit permit);

    const Bridge bridge_;
    const std::shared_ptr<Connections> connections_;
    async::Runtime::executor_type executor_;
    ServeAccess serve_;
    async::AsyncMutex change_lock_;
    async::ShortGuarded<std::optional<Access>> access_;
    JobList jobs_;
    async::Semaphore operations_{2};
};

} // namespace tolvane::app::agents
