#pragma once

#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/connection_core/exec/execution.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The records of agent access and reviewed work: the grant, the jobs and their actions, the rules every
// job list keeps, and the limits that bound them.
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
json::PageRecord page_record(std::type_identity<AccessConfig>);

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
inline constexpr std::array kAll{kPending, kRunning, kCompleted, kFailed, kCancelled, kDenied, kUnknown};
bool is_known(std::string_view state) noexcept;
} // namespace states
bool is_active(std::string_view state) noexcept;

enum class Origin { Agent, User };
std::string_view origin_name(Origin origin) noexcept; // "agent" or "user"

// The sentence of a job whose access ended, whose vault was locked or whose run was cancelled.
inline constexpr std::string_view kAccessEnded =
    "Access ended. Remote completion is unknown; inspect before retrying.";

// What a job is wherever it is (live in memory, saved in the history, shown to the page): the ten fields
// written, in this order.
struct JobFields {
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
};

// One reviewed work item: an agent request or a user command run.
struct Job : JobFields {
    // In memory only. Copies of a job share its cancellation token.
    Origin origin = Origin::Agent;
    async::CancellationToken cancel;
    std::uint64_t epoch = 0;
    // The vault revision a "connect" opens its host pinned to; moved on by the history's own saves.
    std::uint64_t revision = 0;
};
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

} // namespace tolvane::app::agents
