/*
 * Forwards the page's command and agent requests to the shared `Agent`. The bodies add no logic of
 * their own except in `agent_decide`, which asks for a user's action before an approval.
 */
#include "agent_commands.hpp"

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/error.hpp"

namespace tolvane::app::bodies {

Awaitable<agents::Record> command_run(const Context& context, std::string session_id, std::string command,
                                      std::uint64_t timeout_seconds) {
    // The agent is copied out of the context before the first suspension, so the reference is not
    // read after it. The other bodies do the same.
    auto agent = context.agent;
    co_return co_await agent->run_ui(std::move(session_id), std::move(command), timeout_seconds);
}

Awaitable<void> command_cancel(const Context& context, std::string id) {
    auto agent = context.agent;
    co_await agent->cancel_ui(std::move(id));
}

Awaitable<void> agent_clear_history(const Context& context) {
    auto agent = context.agent;
    co_await agent->clear_history();
}

Awaitable<agents::AgentStatus> agent_status(const Context& context) {
    auto agent = context.agent;
    co_return co_await agent->status();
}

Awaitable<agents::Activity> agent_activity(const Context& context) {
    auto agent = context.agent;
    co_return co_await agent->activity();
}

// Fails if the vault is locked or a chosen host is not saved. On success the previous access has
// ended, and the result carries the new endpoint and its token.
Awaitable<agents::AgentConnection> agent_enable(const Context& context, agents::AccessConfig config) {
    auto agent = context.agent;
    co_return co_await agent->enable(std::move(config));
}

// Waits its turn behind an `enable` that is still under way.
Awaitable<void> agent_stop(const Context& context) {
    auto agent = context.agent;
    co_await agent->stop();
}

// Approving needs a user's action in the context; declining goes through without one. The check
// comes first, so a refused approval does not reach the agent.
Awaitable<void> agent_decide(const Context& context, std::string id, bool approve) {
    if (approve && !context.user_activation)
        throw Error(std::string(agents::kApprovalNeedsUser));
    auto agent = context.agent;
    co_await agent->decide(std::move(id), approve);
}

Awaitable<void> agent_cancel(const Context& context, std::string id) {
    auto agent = context.agent;
    co_await agent->cancel(std::move(id));
}

Awaitable<agents::Record> agent_job(const Context& context, std::string id) {
    auto agent = context.agent;
    co_return co_await agent->details(std::move(id));
}

} // namespace tolvane::app::bodies
