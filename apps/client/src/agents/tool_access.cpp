#include "tolvane/app/agents/tool_access.hpp"

#include <utility>

namespace tolvane::app::agents {

namespace {

// A free coroutine over the agent itself: the access object may be a temporary of the caller's.
Awaitable<std::shared_ptr<session::Session>>
granted_session_of(Agent& agent, Connections& connections, const AccessGrant& grant, std::string session_id) {
    co_await agent.session(grant, session_id);
    co_return co_await connections.get(std::move(session_id));
}

} // namespace

Awaitable<std::shared_ptr<session::Session>> ToolAccess::granted_session(const AccessGrant& grant,
                                                                         std::string session_id) const {
    return granted_session_of(agent_, *agent_.connections_, grant, std::move(session_id));
}

} // namespace tolvane::app::agents
