#include "mcp/request_tools.hpp"

#include "mcp/tool_arguments.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"

namespace tolvane::app::mcp {

namespace {

Awaitable<json::Value> queue(agents::Agent& agent, agents::Action action) {
    agents::Job job = co_await agent.request(std::move(action));
    co_return json::Value{{"nextAction", std::string(kNextAction)},
                          {"request", json::parse(agents::to_json(job))}};
}

} // namespace

Awaitable<json::Value> connection_request(agents::Agent& agent, const agents::AccessConfig&,
                                          const json::Value& arguments) {
    co_return co_await queue(agent, read_action(arguments, "connect", false));
}

Awaitable<json::Value> command_request(agents::Agent& agent, const agents::AccessConfig&,
                                       const json::Value& arguments) {
    co_return co_await queue(agent, read_action(arguments, "execute", true));
}

Awaitable<json::Value> note_request(agents::Agent& agent, const agents::AccessConfig&,
                                    const json::Value& arguments) {
    co_return co_await queue(agent, read_action(arguments, "saveNote", false));
}

Awaitable<json::Value> request_result(agents::Agent& agent, const agents::AccessConfig&,
                                      const json::Value& arguments) {
    agents::Record record = co_await agent.job(read_request_id(arguments));
    co_return json::Value{{"request", json::parse(agents::to_json(record))}};
}

Awaitable<json::Value> request_cancel(agents::Agent& agent, const agents::AccessConfig&,
                                      const json::Value& arguments) {
    co_await agent.cancel(read_request_id(arguments));
    co_return json::Value{{"cancelled", true}, {"remoteCompletion", std::string(kRemoteCompletion)}};
}

} // namespace tolvane::app::mcp
