#pragma once

#include "tolvane/app/agents/agent.hpp"

namespace tolvane::app::agents {

// The job task's way into the agent (jobs.cpp, not installed): the task reads a job's live value and
// records its end in the job list, outside the agent's own calls, and carries the job out on the vault and
// the connections.
class JobAccess {
public:
    explicit JobAccess(Agent& agent) noexcept
        : agent_(agent) {}

    JobList& jobs() const noexcept { return agent_.jobs_; }
    const Bridge& bridge() const noexcept { return agent_.bridge_; }
    Connections& connections() const noexcept { return *agent_.connections_; }

private:
    Agent& agent_;
};

} // namespace tolvane::app::agents
