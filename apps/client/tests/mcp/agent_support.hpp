#pragma once

#include "../agents/agent_probe.hpp"
#include "tolvane/app/agents/agent.hpp"

#include <memory>
#include <utility>

namespace tolvane::app::test {

// Installs an access as enabling it would: a child of the vault's token, at the current lock epoch.
inline Awaitable<void> install_access(std::shared_ptr<agents::Agent> agent, agents::AccessConfig config) {
    const Bridge& bridge = AgentProbe::bridge(*agent);
    agents::Access access{std::move(config), "http://127.0.0.1:0/mcp", bridge.sync_token().child(),
                          bridge.lock_epoch()};
    co_await set_access(std::move(agent), std::move(access));
}

} // namespace tolvane::app::test
