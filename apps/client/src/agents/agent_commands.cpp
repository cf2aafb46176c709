#include "agent_commands.hpp"

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/error.hpp"

namespace tolvane::app::bodies {

namespace {

Outcome reply(std::string json) {
    return Outcome::json(SecretString(std::string_view(json)));
}

} // namespace

Awaitable<Outcome> command_run(const Context& context, std::string session_id, std::string command,
                               std::uint64_t timeout_seconds) {
    auto agent = context.agent;
    auto record = co_await agent->run_ui(std::move(session_id), std::move(command), timeout_seconds);
    co_return reply(agents::to_json(record));
}

Awaitable<Outcome> command_cancel(const Context& context, std::string id) {
    auto agent = context.agent;
    co_await agent->cancel_ui(std::move(id));
    co_return Outcome::null();
}

Awaitable<Outcome> agent_clear_history(const Context& context) {
    auto agent = context.agent;
    co_await agent->clear_history();
    co_return Outcome::null();
}

Awaitable<Outcome> agent_status(const Context& context) {
    auto agent = context.agent;
    co_return reply(agents::to_json(co_await agent->status()));
}

Awaitable<Outcome> agent_activity(const Context& context) {
    auto agent = context.agent;
    co_return reply(agents::to_json(co_await agent->activity()));
}

Awaitable<Outcome> agent_enable(const Context& context, agents::AccessConfig config) {
    auto agent = context.agent;
    agents::AgentConnection connection = co_await agent->enable(std::move(config));
    co_return Outcome::json(agents::to_json(connection));
}

Awaitable<Outcome> agent_stop(const Context& context) {
    auto agent = context.agent;
    co_await agent->stop();
    co_return Outcome::null();
}

Awaitable<Outcome> agent_decide(const Context& context, std::string id, bool approve) {
    if (approve && !context.user_activation)
        throw Error(std::string(agents::kApprovalNeedsUser));
    auto agent = context.agent;
    co_await agent->decide(std::move(id), approve);
    co_return Outcome::null();
}

Awaitable<Outcome> agent_cancel(const Context& context, std::string id) {
    auto agent = context.agent;
    co_await agent->cancel(std::move(id));
    co_return Outcome::null();
}

Awaitable<Outcome> agent_job(const Context& context, std::string id) {
    auto agent = context.agent;
    co_return reply(agents::to_json(co_await agent->details(std::move(id))));
}

} // namespace tolvane::app::bodies
