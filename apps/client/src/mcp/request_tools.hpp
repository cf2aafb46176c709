#pragma once

// The review-request tools: connection_request, command_request and note_request queue a job for the
// user's review; request_result and request_cancel follow it up.

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/common/json.hpp"

#include <string>

namespace tolvane::app::mcp {

inline constexpr std::string_view kNextAction =
    "Review this request in the SSH app, then poll request_result. The agent cannot approve it.";
inline constexpr std::string_view kRemoteCompletion =
    "Cancellation does not prove that a remote process stopped.";

// connection_request, command_request and note_request, once the action is read.
Awaitable<json::Value> queue_request(agents::Agent& agent, const agents::AccessGrant& grant,
                                     agents::Action action);
Awaitable<json::Value> request_result(agents::Agent& agent, const agents::AccessGrant& grant,
                                      std::string request_id);
Awaitable<json::Value> request_cancel(agents::Agent& agent, const agents::AccessGrant& grant,
                                      std::string request_id);

} // namespace tolvane::app::mcp
