#pragma once

// The tests' one way into the agent (its access slot, its two permits, its vault handle and the start of a
// job) and the helpers every agent test shares over its job list.

#include "tolvane/app/agents/agent.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::app::test {

class AgentProbe {
public:
    // The grant in force, absent while access is disabled.
    static async::ShortGuarded<std::optional<agents::Access>>& access(agents::Agent& agent) noexcept {
        return agent.access_;
    }
    // Permits free for approved agent jobs and user runs (two at most).
    static std::size_t free_operations(const agents::Agent& agent) noexcept {
        return agent.operations_.available();
    }
    // One of the two permits, taken without waiting.
    static std::optional<async::Permit> try_operation(agents::Agent& agent) {
        return agent.operations_.try_acquire();
    }
    // The vault handle the agent was made with.
    static const Bridge& bridge(const agents::Agent& agent) noexcept { return agent.bridge_; }
    // The jobs in memory, live and finished.
    static agents::JobList& jobs(agents::Agent& agent) noexcept { return agent.jobs_; }
    // Starts a job as an approval does, on a permit taken before.
    static void spawn_job(agents::Agent& agent, agents::Job job, async::CancellationToken scope,
                          async::Permit permit) {
        agent.spawn_job(std::move(job), std::move(scope), std::move(permit));
    }
};

inline Awaitable<void> add_job(std::shared_ptr<agents::Agent> agent, agents::Job job) {
    co_await AgentProbe::jobs(*agent).with(
        [&](std::vector<agents::Job>& list) { list.push_back(std::move(job)); });
}

inline Awaitable<std::vector<agents::Job>> jobs_of(std::shared_ptr<agents::Agent> agent) {
    co_return co_await AgentProbe::jobs(*agent).with([](std::vector<agents::Job>& list) { return list; });
}

inline Awaitable<void> set_access(std::shared_ptr<agents::Agent> agent,
                                  std::optional<agents::Access> access) {
    co_await AgentProbe::access(*agent).with(
        [&](std::optional<agents::Access>& current) { current = std::move(access); });
}

} // namespace tolvane::app::test
