#pragma once

#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/mcp/endpoint.hpp"
#include "tolvane/common/json.hpp"

#include <memory>
#include <string>

namespace tolvane::app::agents {
class Agent;
}

// The tool calls of the MCP endpoint, carried out for the current agent access. Every tool sees only what
// the access grants: the saved hosts it names, sessions on those hosts, library items of no host or of a
// granted host (with library permission), and remote files of sessions on granted hosts (with file
// permission). Saved credentials are never exposed.
namespace tolvane::app::mcp {

// Remote text files are read up to this size.
inline constexpr std::size_t kFileReadLimit = 65536;

// One "tools/call": the tool's structured result, or an Error with the one sentence the client sees. In
// this order: arguments that are not an object ("Expected an argument object"), the access checks, then an
// unknown name ("Unknown tool").
Awaitable<json::Value> call_tool(std::shared_ptr<agents::Agent> agent, std::string name,
                                 json::Value arguments);

// The endpoint's view of the agent: its access check, the vault's lock epoch, and call_tool to run a tool.
std::shared_ptr<Backend> agent_backend(std::shared_ptr<agents::Agent> agent);

} // namespace tolvane::app::mcp
