#pragma once

#include "tolvane/app/agents/agent.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::app::agents {

// The MCP tools' way into what the agent reaches (mcp/): reading the open vault and the sessions for the
// grant the endpoint checked, nothing that changes either. A session comes only through the grant.
class ToolAccess {
public:
    explicit ToolAccess(Agent& agent) noexcept
        : agent_(agent) {}

    std::uint64_t lock_epoch() const noexcept { return agent_.bridge_.lock_epoch(); }
    // "Vault is locked" when none is open.
    Awaitable<Snapshot> snapshot() const { return agent_.bridge_.snapshot(); }
    // Every slot's row; the caller keeps those of granted hosts.
    Awaitable<std::vector<View>> views() const { return agent_.connections_->views(); }
    // The session of `session_id` once Agent::session has let `grant` use it, with its errors.
    Awaitable<std::shared_ptr<session::Session>> granted_session(const AccessGrant& grant,
                                                                 std::string session_id) const;

private:
    Agent& agent_;
};

} // namespace tolvane::app::agents
