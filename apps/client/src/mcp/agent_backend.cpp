/*
 * Adapts a shared agent to the Backend interface, through which the MCP endpoint checks that
 * access is still live and runs tool calls.
 */
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/tool_access.hpp"
#include "tolvane/app/mcp/call_tool.hpp"

#include <utility>

namespace tolvane::app::mcp {

namespace {

class AgentBackend final : public Backend {
public:
    explicit AgentBackend(std::shared_ptr<agents::Agent> agent)
        : agent_(std::move(agent)) {}

    // The result of access() is dropped: only an exception tells the endpoint to answer 423.
    Awaitable<void> check_access() override { co_await agent_->access(); }

    // Must equal the epoch given to serve(), or the endpoint treats the access as ended.
    std::uint64_t lock_epoch() const override { return agents::ToolAccess(*agent_).lock_epoch(); }

    // Not a coroutine itself: the caller awaits call_tool's own awaitable.
    Awaitable<json::Value> run_tool(std::string name, json::Value arguments) override {
        return mcp::call_tool(agent_, std::move(name), std::move(arguments));
    }

private:
    std::shared_ptr<agents::Agent> agent_;
};

} // namespace

std::shared_ptr<Backend> agent_backend(std::shared_ptr<agents::Agent> agent) {
    return std::make_shared<AgentBackend>(std::move(agent));
}

} // namespace tolvane::app::mcp
