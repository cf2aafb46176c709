/*
 * Drives the agent's job list and its saved history from plain test code, with the coroutines run
 * to their end by the fixture. A test builds a job with job(), puts it in the list with add(),
 * sets it going with start() and polls with settled() until the state changes. Jobs are read as
 * copies, so a change to one reaches the agent just through set_state(). The token and lock epoch
 * that a job carries come from the bridge of the open vault.
 */
#pragma once

// The agent over a real open vault: its jobs added, read and started as the core would, and the history
// the vault holds.

#include "../connections/connections_support.hpp"
#include "agent_probe.hpp"
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"

#include <chrono>
#include <optional>
#include <thread>

namespace tolvane::app::test {

inline Awaitable<void> set_state(std::shared_ptr<agents::Agent> agent, std::string id, std::string state) {
    co_await AgentProbe::jobs(*agent).with([&](std::vector<agents::Job>& list) {
        for (auto& job : list)
            if (job.id == id)
                job.state = state;
    });
}

// A history save as a holder of the change lock makes it.
inline Awaitable<void> save_history(std::shared_ptr<agents::Agent> agent, std::uint64_t epoch,
                                    std::optional<agents::Record> extra = std::nullopt) {
    // The change is a local of this coroutine, so it is still held while persist_history runs.
    const agents::Change change = co_await agent->begin_change();
    co_await agent->persist_history(change, std::move(extra), epoch, false);
}

class AgentVault : public OpenVault {
public:
    std::shared_ptr<agents::Agent> agent() { return application().context().agent; }
    Bridge& bridge() { return application().bridge(); }

    // Builds the job without listing it: find() and start() see it after add(). The epoch is read
    // here, so a job built before a lock carries the epoch of that time.
    agents::Job job(agents::Action action, std::string state, agents::Origin origin = agents::Origin::Agent) {
        agents::Job job;
        job.id = new_id();
        job.host_id = std::string(32, 'f');
        job.host_label = "web";
        job.address = "127.0.0.1:22";
        job.action = std::move(action);
        job.state = std::move(state);
        job.created_at = 1700000000;
        job.origin = origin;
        job.cancel = bridge().sync_token().child();
        job.epoch = bridge().lock_epoch();
        return job;
    }
    void add(agents::Job job) { run(add_job(agent(), std::move(job))); }
    std::vector<agents::Job> jobs() { return run(jobs_of(agent())); }
    std::optional<agents::Job> find(const std::string& id) {
        for (auto& job : jobs())
            if (job.id == id)
                return job;
        return std::nullopt;
    }
    // The job once it has left "running" (the test fails after 30 s).
    agents::Job settled(const std::string& id) {
        // A job that is not in the list is waited for like a running one.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto job = find(id);
            if (job && job->state != "running")
                return *job;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "job " << id << " never settled";
        return {};
    }
    // Marks a job running and starts it as an approval would.
    void start(const std::string& id) {
        // The state is set before find() copies the job, so the copy given to spawn_job already
        // says "running". It also keeps settled() from returning at once with the state from
        // before the start.
        run(set_state(agent(), id, "running"));
        auto permit = AgentProbe::try_operation(*agent());
        ASSERT_TRUE(permit);
        auto job = find(id);
        ASSERT_TRUE(job);
        AgentProbe::spawn_job(*agent(), *job, bridge().sync_token().child(), std::move(*permit));
    }
    std::string saved_history() {
        return run(bridge().with_open_vault(
            [](Unlocked& vault) { return std::string(vault.data().agent_history.view()); }));
    }
    std::string failure(Awaitable<void> op) {
        try {
            run(std::move(op));
        } catch (const Error& e) {
            return e.what();
        }
        return "no error";
    }
    std::string host_at(std::uint16_t port, bool with_password) {
        // The outer object is left open here so that a credential can follow the host; the closing
        // brace is added in the call below.
        std::string host = R"({"host":{"id":"","version":0,"label":"web","address":"127.0.0.1","port":)" +
                           std::to_string(port) +
                           R"(,"username":"u","identityId":null,"groupId":null,"tags":[],"notes":""})";
        if (with_password)
            host += R"(,"credential":{"kind":"password","secret":"pw","passphrase":""})";
        auto snapshot = json::parse(harness.ok("vault_save_host", host + "}"));
        return snapshot["hosts"].back()["id"].get<std::string>();
    }
};

} // namespace tolvane::app::test
