#include "mcp/request_tools.hpp"

#include "mcp/tool_arguments.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"

namespace tolvane::app::mcp {

namespace {

Awaitable<json::Value> queue(agents::Agent& agent, const agents::AccessGrant& grant, agents::Action action) {
    agents::Job job = co_await agent.request(grant, std::move(action));
    co_return json::Value{{"nextAction", std::string(kNextAction)}, {"request", agents::to_value(job)}};
}

} // namespace

Awaitable<json::Value> connection_request(agents::Agent& agent, const agents::AccessGrant& grant,
                                          const json::Value& arguments) {
    co_return co_await queue(agent, grant, read_action(arguments, "connect", false));
}

Awaitable<json::Value> command_request(agents::Agent& agent, const agents::AccessGrant& grant,
                                       const json::Value& arguments) {
    co_return co_await queue(agent, grant, read_action(arguments, "execute", true));
}

Awaitable<json::Value> note_request(agents::Agent& agent, const agents::AccessGrant& grant,
                                    const json::Value& arguments) {
    co_return co_await queue(agent, grant, read_action(arguments, "saveNote", false));
}

Awaitable<json::Value> request_result(agents::Agent& agent, const agents::AccessGrant& grant,
                                      const json::Value& arguments) {
    agents::Record record = co_await agent.job(grant, read_request_id(arguments));
    co_return json::Value{{"request", agents::to_value(record)}};
}

// The same operation as the app's cancel command, which has no grant: it fetches the access itself once
// it holds the change lock.
Awaitable<json::Value> request_cancel(agents::Agent& agent, const agents::AccessGrant&,
                                      const json::Value& arguments) {
    co_await agent.cancel(read_request_id(arguments));
    co_return json::Value{{"cancelled", true}, {"remoteCompletion", std::string(kRemoteCompletion)}};
}

} // namespace tolvane::app::mcp
