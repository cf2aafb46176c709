#pragma once

#include "tolvane/app/agents/agent.hpp"

namespace tolvane::app::agents {

// The job task's way into the agent's job list (jobs.cpp, not installed): the task reads a job's live
// value and records its end there, outside the agent's own calls.
class JobAccess {
public:
    explicit JobAccess(Agent& agent) noexcept
        : agent_(agent) {}

    JobList& jobs() const noexcept { return agent_.jobs_; }

private:
    Agent& agent_;
};

} // namespace tolvane::app::agents
