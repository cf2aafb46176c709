#pragma once

// The command bodies of the agent area that the table wires up; each returns its reply or throws
// tolvane::Error.

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/core/commands.hpp"

#include <cstdint>
#include <string>

namespace tolvane::app::bodies {

Awaitable<Outcome> command_run(const Context& context, std::string session_id, std::string command,
                               std::uint64_t timeout_seconds);
Awaitable<Outcome> command_cancel(const Context& context, std::string id);
Awaitable<Outcome> agent_clear_history(const Context& context);
Awaitable<Outcome> agent_status(const Context& context);
Awaitable<Outcome> agent_activity(const Context& context);
Awaitable<Outcome> agent_enable(const Context& context, agents::AccessConfig config);
Awaitable<Outcome> agent_stop(const Context& context);
Awaitable<Outcome> agent_decide(const Context& context, std::string id, bool approve);
Awaitable<Outcome> agent_cancel(const Context& context, std::string id);
Awaitable<Outcome> agent_job(const Context& context, std::string id);

} // namespace tolvane::app::bodies
