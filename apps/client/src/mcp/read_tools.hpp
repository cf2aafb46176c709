#pragma once

// The tools that only read granted data: saved hosts, sessions, library items and remote files. Each runs
// after the tool table's frame has checked the access, the permission and the arguments.

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/common/json.hpp"
#include "tool_arguments.hpp"

#include <string>

namespace tolvane::app::mcp {

Awaitable<json::Value> hosts_list(agents::Agent& agent, const agents::AccessGrant& grant, NoArguments);
Awaitable<json::Value> sessions_list(agents::Agent& agent, const agents::AccessGrant& grant, NoArguments);
Awaitable<json::Value> library_list(agents::Agent& agent, const agents::AccessGrant& grant, NoArguments);
Awaitable<json::Value> library_read(agents::Agent& agent, const agents::AccessGrant& grant,
                                    std::string item_id);
Awaitable<json::Value> files_list(agents::Agent& agent, const agents::AccessGrant& grant, FileArgs args);
Awaitable<json::Value> file_read(agents::Agent& agent, const agents::AccessGrant& grant, FileArgs args);

} // namespace tolvane::app::mcp
