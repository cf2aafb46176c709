#pragma once

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/app/agents/job.hpp"
#include "tolvane/common/json_fields.hpp"

#include <tuple>

namespace tolvane::app::agents {

// The job states as the page knows them.
inline constexpr json::Words kJobState{"JobState", states::kAll};

// The ten keys a live job and its saved record share, in the order both are written: one list, so the
// interface reads both alike.
constexpr auto job_fields() {
    using json::Field;
    using json::Need;
    return std::tuple{Field{"id", &JobFields::id},
                      Field{"hostId", &JobFields::host_id},
                      Field{"hostLabel", &JobFields::host_label},
                      Field{"address", &JobFields::address},
                      Field{"action", &JobFields::action},
                      Field{"state", &JobFields::state}.as_words(kJobState),
                      Field{"createdAt", &JobFields::created_at},
                      Field{"result", &JobFields::result, Need::Optional},
                      Field{"sessionId", &JobFields::session_id, Need::Optional},
                      Field{"error", &JobFields::error, Need::Optional}};
}

// The jobs' records as the interface and the saved history carry them.
struct JobSchema {
    static constexpr auto shape(std::type_identity<Job>) {
        return json::shape_of("struct Job", job_fields());
    }

    // A saved record: the job's keys, then "historical" and "origin".
    static constexpr auto shape(std::type_identity<Record>) {
        using json::Field;
        using json::Need;
        return json::shape_of(
            "struct Record",
            std::tuple_cat(job_fields(),
                           std::tuple{Field{"historical", &Record::historical, Need::Defaulted},
                                      Field{"origin", &Record::origin, Need::Defaulted}.as_page_type(
                                          R"("agent" | "user")")}));
    }

    // A stored result: the five keys, nothing else; "exitStatus" may be null.
    static constexpr auto shape(std::type_identity<Execution>) {
        using json::Field;
        using json::Need;
        return json::shape("struct Execution", Field{"state", &Execution::state},
                           Field{"stdout", &Execution::stdout_text}, Field{"stderr", &Execution::stderr_text},
                           Field{"exitStatus", &Execution::exit_status, Need::Optional},
                           Field{"truncated", &Execution::truncated});
    }

    // The views of "agent_status" and "agent_activity", and the access they show; "agent_enable" takes the
    // access as an object whose keys are all checked before its fields are read, or as the array of its
    // three values.
    static constexpr json::Reading reading(std::type_identity<AccessConfig>) {
        return {.keys_first = true, .sequence = true};
    }
    static constexpr auto shape(std::type_identity<AccessConfig>) {
        using json::Field;
        return json::shape("struct AccessConfig", Field{"hostIds", &AccessConfig::host_ids},
                           Field{"readFiles", &AccessConfig::read_files},
                           Field{"readLibrary", &AccessConfig::read_library});
    }
    static constexpr auto shape(std::type_identity<AgentStatus>) {
        using json::Field;
        return json::shape("struct AgentStatus", Field{"revision", &AgentStatus::revision},
                           Field{"enabled", &AgentStatus::enabled}, Field{"endpoint", &AgentStatus::endpoint},
                           Field{"config", &AgentStatus::config}, Field{"jobs", &AgentStatus::jobs});
    }
    static constexpr auto shape(std::type_identity<Activity>) {
        using json::Field;
        return json::shape("struct Activity", Field{"revision", &Activity::revision},
                           Field{"enabled", &Activity::enabled}, Field{"pending", &Activity::pending});
    }
    // The reply of "agent_enable".
    static constexpr auto shape(std::type_identity<AgentConnection>) {
        using json::Field;
        return json::shape("struct AgentConnection", Field{"endpoint", &AgentConnection::endpoint},
                           Field{"token", &AgentConnection::token});
    }

    // A job's action: its kind, then that kind's fields. Read with every key of the form checked first.
    static constexpr json::Reading reading(std::type_identity<Action>) { return {.keys_first = true}; }
    static constexpr auto shape(std::type_identity<Action::Connect>) {
        using json::Field;
        return json::shape("struct variant Action::Connect", Field{"hostId", &Action::Connect::host_id});
    }
    static constexpr auto shape(std::type_identity<Action::Execute>) {
        using json::Field;
        return json::shape("struct variant Action::Execute", Field{"sessionId", &Action::Execute::session_id},
                           Field{"command", &Action::Execute::command},
                           Field{"timeoutSeconds", &Action::Execute::timeout_seconds});
    }
    static constexpr auto shape(std::type_identity<Action::SaveNote>) {
        using json::Field;
        return json::shape("struct variant Action::SaveNote", Field{"hostId", &Action::SaveNote::host_id},
                           Field{"label", &Action::SaveNote::label},
                           Field{"notes", &Action::SaveNote::notes});
    }
    static constexpr auto tagged(std::type_identity<Action>) {
        return json::tagged("Action", "kind", &Action::value, json::alternative<Action::Connect>("connect"),
                            json::alternative<Action::Execute>("execute"),
                            json::alternative<Action::SaveNote>("saveNote"));
    }

    // The page knows a saved record (a live job's too) as "Job", and its result as "ExecutionResult".
    static constexpr std::string_view page_name(std::type_identity<Activity>) { return "AgentActivity"; }
    static constexpr std::string_view page_name(std::type_identity<Record>) { return "Job"; }
    static constexpr std::string_view page_name(std::type_identity<Execution>) { return "ExecutionResult"; }
    static constexpr std::string_view page_name(std::type_identity<Action>) { return "JobAction"; }
};

} // namespace tolvane::app::agents
