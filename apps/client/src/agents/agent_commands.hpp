#pragma once

// The command bodies of the agent area that the table wires up; each returns its reply or throws
// tolvane::Error.

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/core/commands.hpp"

#include <cstdint>
#include <string>

namespace tolvane::app::bodies {

Awaitable<agents::Record> command_run(const Context& context, std::string session_id, std::string command,
                                      std::uint64_t timeout_seconds);
Awaitable<void> command_cancel(const Context& context, std::string id);
Awaitable<void> agent_clear_history(const Context& context);
Awaitable<agents::AgentStatus> agent_status(const Context& context);
Awaitable<agents::Activity> agent_activity(const Context& context);
Awaitable<agents::AgentConnection> agent_enable(const Context& context, agents::AccessConfig config);
Awaitable<void> agent_stop(const Context& context);
Awaitable<void> agent_decide(const Context& context, std::string id, bool approve);
Awaitable<void> agent_cancel(const Context& context, std::string id);
Awaitable<agents::Record> agent_job(const Context& context, std::string id);

} // namespace tolvane::app::bodies
