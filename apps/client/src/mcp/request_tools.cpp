#include "request_tools.hpp"

#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"

namespace tolvane::app::mcp {

Awaitable<json::Value> queue_request(agents::Agent& agent, const agents::AccessGrant& grant,
                                     agents::Action action) {
    agents::Job job = co_await agent.request(grant, std::move(action));
    co_return json::Value{{"nextAction", std::string(kNextAction)}, {"request", agents::to_value(job)}};
}

Awaitable<json::Value> request_result(agents::Agent& agent, const agents::AccessGrant& grant,
                                      std::string request_id) {
    agents::Record record = co_await agent.job(grant, request_id);
    co_return json::Value{{"request", agents::to_value(record)}};
}

// The same operation as the app's cancel command, which has no grant: it fetches the access itself once
// it holds the change lock.
Awaitable<json::Value> request_cancel(agents::Agent& agent, const agents::AccessGrant&,
                                      std::string request_id) {
    co_await agent.cancel(request_id);
    co_return json::Value{{"cancelled", true}, {"remoteCompletion", std::string(kRemoteCompletion)}};
}

} // namespace tolvane::app::mcp
