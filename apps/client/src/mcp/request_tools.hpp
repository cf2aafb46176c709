#pragma once

// The review-request tools: connection_request, command_request and note_request queue a job for the
// user's review; request_result and request_cancel follow it up.

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/common/json.hpp"

namespace tolvane::app::mcp {

inline constexpr std::string_view kNextAction =
    "Review this request in the SSH app, then poll request_result. The agent cannot approve it.";
inline constexpr std::string_view kRemoteCompletion =
    "Cancellation does not prove that a remote process stopped.";

Awaitable<json::Value> connection_request(agents::Agent& agent, const agents::AccessGrant& grant,
                                          const json::Value& arguments);
Awaitable<json::Value> command_request(agents::Agent& agent, const agents::AccessGrant& grant,
                                       const json::Value& arguments);
Awaitable<json::Value> note_request(agents::Agent& agent, const agents::AccessGrant& grant,
                                    const json::Value& arguments);
Awaitable<json::Value> request_result(agents::Agent& agent, const agents::AccessGrant& grant,
                                      const json::Value& arguments);
Awaitable<json::Value> request_cancel(agents::Agent& agent, const agents::AccessGrant& grant,
                                      const json::Value& arguments);

} // namespace tolvane::app::mcp
