#pragma once

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/common/secret.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The agent history: every agent request and user command run as saved in the vault's device-local
// "agentHistory" text, so the user can read it after a lock or a restart.
namespace tolvane::app::agents {

inline constexpr std::size_t kMaxHistoryRecords = 50;
inline constexpr std::size_t kMaxHistoryBytes = 1'048'576;
inline constexpr std::size_t kMaxSavedStreamBytes = 65'536;

inline constexpr std::string_view kSavedBeforeResult =
    "Access ended before a result was saved. Remote completion is unknown; inspect before retrying.";

// One job as saved and shown: the job's ten keys, then "historical" and "origin".
struct Record : JobFields {
    bool historical = false;
    std::string origin{"agent"};

    // The live job's record: historical false, origin from the job.
    static Record from(const Job& job);
    // Strict: no unknown or repeated key; result, sessionId and error default to null, historical to
    // false, origin to "agent".
    static Record read(const json::Value& value);
};
// `Out` is json::Writer, json::BasicWriter<SecretString> or json::TreeWriter.
template <class Out> void write(Out& out, const Record& record);
std::string to_json(const Record& record);
json::Value to_value(const Record& record);

// The saved text as records, each marked historical; saved "pending" reads as "cancelled" and "running" as
// "unknown" (with kSavedBeforeResult). "Saved activity exceeds its size limit", "Saved activity is
// unreadable; clear its history to start again", "Saved activity exceeds its record limit".
std::vector<Record> decode(std::string_view saved);

// The saved text with `incoming` folded in: replaced by id (keeping the saved result when the incoming
// record has none) or appended, streams capped, ordered by creation time, and the oldest finished records
// dropped until it fits. decode's errors, "Active requests exceed the saved history limit".
SecretString merge(std::string_view saved, std::vector<Record> incoming);

// The list views carry no command output.
void strip_output(Record& record);

// "agent_status": whether access is on, its endpoint and grant, and the jobs of this lock epoch over the
// saved history, oldest first, without output.
struct AgentStatus {
    std::uint64_t revision = 0;
    bool enabled = false;
    std::string endpoint;
    AccessConfig config;
    std::vector<Record> jobs;
};
std::string to_json(const AgentStatus& status);

// "agent_activity": the badge view.
struct Activity {
    std::uint64_t revision = 0;
    bool enabled = false;
    std::uint64_t pending = 0;
};
std::string to_json(const Activity& activity);

// The reply of "agent_enable".
SecretString to_json(const AgentConnection& connection);

json::PageRecord page_record(std::type_identity<Record>);
json::PageRecord page_record(std::type_identity<AgentStatus>);
json::PageRecord page_record(std::type_identity<Activity>);
json::PageRecord page_record(std::type_identity<AgentConnection>);

} // namespace tolvane::app::agents
