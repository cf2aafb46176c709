// The agent over a real open vault: access checks, history saves and their epoch guard, the pin of a
// connection request, a job's completion order, and (against the sshd fixture) the user's command runs.
#include "../connections/connections_support.hpp"
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/app/mcp/call_tool.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;
using namespace tolvane::app::agents;
using namespace tolvane::app::test;

namespace {

constexpr const char* kPassphrase = R"({"secret":"correct horse battery","recovery":false})";

Awaitable<void> add_job(std::shared_ptr<Agent> agent, Job job) {
    auto list = co_await agent->jobs.lock();
    list->push_back(std::move(job));
}

Awaitable<std::vector<Job>> jobs_of(std::shared_ptr<Agent> agent) {
    auto list = co_await agent->jobs.lock();
    co_return *list;
}

Awaitable<void> set_access(std::shared_ptr<Agent> agent, std::optional<Access> access) {
    auto current = co_await agent->current_access.lock();
    *current = std::move(access);
}

Awaitable<void> set_state(std::shared_ptr<Agent> agent, std::string id, std::string state) {
    auto list = co_await agent->jobs.lock();
    for (auto& job : *list)
        if (job.id == id)
            job.state = state;
}

class AgentVault : public OpenVault {
public:
    std::shared_ptr<Agent> agent() { return application().context().agent; }
    Bridge& bridge() { return application().bridge(); }

    Job job(Action action, std::string state, Origin origin = Origin::Agent) {
        Job job;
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
    void add(Job job) { run(add_job(agent(), std::move(job))); }
    std::vector<Job> jobs() { return run(jobs_of(agent())); }
    std::optional<Job> find(const std::string& id) {
        for (auto& job : jobs())
            if (job.id == id)
                return job;
        return std::nullopt;
    }
    // The job once it has left "running" (the test fails after 30 s).
    Job settled(const std::string& id) {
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
        run(set_state(agent(), id, "running"));
        auto permit = agent()->operations.try_acquire();
        ASSERT_TRUE(permit);
        auto job = find(id);
        ASSERT_TRUE(job);
        agent()->spawn_job(*job, bridge().sync_token().child(), std::move(*permit));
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
        std::string host = R"({"host":{"id":"","version":0,"label":"web","address":"127.0.0.1","port":)" +
                           std::to_string(port) +
                           R"(,"username":"u","identityId":null,"groupId":null,"tags":[],"notes":""})";
        if (with_password)
            host += R"(,"credential":{"kind":"password","secret":"pw","passphrase":""})";
        auto snapshot = json::parse(harness.ok("vault_save_host", host + "}"));
        return snapshot["hosts"].back()["id"].get<std::string>();
    }
};

Awaitable<void> check_access(std::shared_ptr<Agent> agent) {
    co_await agent->access();
}

Awaitable<void> check_session(std::shared_ptr<Agent> agent, std::string id) {
    co_await agent->session(std::move(id));
}

} // namespace

TEST(agent_jobs, AccessAndSessionChecks) {
    AgentVault vault;
    auto agent = vault.agent();
    EXPECT_EQ(vault.failure(check_access(agent)), "Agent access is disabled");

    LoopbackPort silent;
    std::string quick = vault.quick(silent.port(), password_credential("pw"));
    Access access{AccessConfig{{std::string(32, 'a')}, false, false}, "http://127.0.0.1:1/mcp",
                  vault.bridge().sync_token().child(), vault.bridge().lock_epoch()};
    vault.run(set_access(agent, access));
    EXPECT_EQ(vault.failure(check_access(agent)), "no error");
    EXPECT_EQ(vault.failure(check_session(agent, std::string(32, '0'))), "Session not found");
    // A connecting tab of a host outside the grant.
    EXPECT_EQ(vault.failure(check_session(agent, quick)), "Host access was not granted");
    // Nor can the user run a command on a tab that is still opening.
    EXPECT_EQ(vault.harness.err("command_run", R"({"sessionId":)" + quote(quick) +
                                                   R"(,"command":"true","timeoutSeconds":5})"),
              "Choose a connected session");

    // The badge counts every pending job in memory, of any origin and epoch.
    auto other_epoch = vault.job(Action{Action::Connect{"h"}}, "pending");
    other_epoch.epoch += 10;
    vault.add(other_epoch);
    vault.add(vault.job(Action{Action::Connect{"h"}}, "pending"));
    vault.add(vault.job(Action{Action::Connect{"h"}}, "denied"));
    EXPECT_EQ(json::parse(vault.harness.ok("agent_activity"))["pending"], 2);
    // An agent request is not the user's to cancel.
    auto request = vault.job(Action{Action::Execute{quick, "true", 5}}, "running");
    vault.add(request);
    EXPECT_EQ(vault.harness.err("command_cancel", id_args(request.id)), "Command not found");
    EXPECT_FALSE(request.cancel.is_cancelled());

    access.cancel.cancel();
    EXPECT_EQ(vault.failure(check_access(agent)), "Agent access expired; unlock and reconnect it in the app");
    access.cancel = vault.bridge().sync_token().child();
    access.epoch = vault.bridge().lock_epoch() + 2;
    vault.run(set_access(agent, access));
    EXPECT_EQ(vault.failure(check_access(agent)), "Agent access expired; unlock and reconnect it in the app");

    // The lock ends the access and forgets every job, of both origins.
    access.epoch = vault.bridge().lock_epoch();
    vault.run(set_access(agent, access));
    vault.add(vault.job(Action{Action::Connect{"h"}}, "pending"));
    vault.add(vault.job(Action{Action::Execute{quick, "true", 5}}, "completed", Origin::User));
    vault.harness.ok("vault_lock");
    EXPECT_TRUE(access.cancel.is_cancelled());
    EXPECT_EQ(vault.failure(check_access(agent)), "Agent access is disabled");
    EXPECT_TRUE(vault.jobs().empty());
}

TEST(agent_jobs, StoppingAccessSettlesTheAgentsActiveJobsOnly) {
    AgentVault vault;
    auto agent = vault.agent();
    Access access{AccessConfig{{"h"}, false, false}, "e", vault.bridge().sync_token().child(),
                  vault.bridge().lock_epoch()};
    vault.run(set_access(agent, access));
    auto pending = vault.job(Action{Action::Connect{"h"}}, "pending");
    pending.cancel = access.cancel.child();
    auto running = vault.job(Action{Action::Connect{"h"}}, "running");
    auto user = vault.job(Action{Action::Execute{"s", "true", 5}}, "running", Origin::User);
    for (const auto& job : {pending, running, user})
        vault.add(job);
    vault.run(agent->stop());
    EXPECT_EQ(vault.find(pending.id)->state, "cancelled");
    EXPECT_EQ(vault.find(running.id)->state, "unknown");
    EXPECT_EQ(vault.find(user.id)->state, "running");
    EXPECT_TRUE(pending.cancel.is_cancelled());
    EXPECT_TRUE(running.cancel.is_cancelled());
    EXPECT_FALSE(user.cancel.is_cancelled());
    auto saved = decode(vault.saved_history());
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].state, "cancelled");
    EXPECT_EQ(saved[1].state, "unknown");
    EXPECT_EQ(saved[2].origin, "user");
}

TEST(agent_jobs, HistorySaveRefusesAfterALockAndLeavesTheNextSessionAlone) {
    AgentVault vault;
    auto agent = vault.agent();
    const std::uint64_t before_lock = vault.bridge().lock_epoch();
    vault.add(vault.job(Action{Action::Connect{"h"}}, "completed"));
    vault.run(agent->persist(before_lock));
    const std::string first_session = vault.saved_history();
    EXPECT_EQ(decode(first_session).size(), 1u);

    vault.harness.ok("vault_lock");
    vault.harness.ok("vault_unlock", kPassphrase);
    // A job of the earlier session that slipped back in, saved under its own epoch, must not land here.
    auto stale = vault.job(Action{Action::Connect{"h"}}, "completed");
    stale.epoch = before_lock;
    vault.add(stale);
    EXPECT_EQ(vault.failure(agent->persist(before_lock)), "Vault changed; history was not saved");
    EXPECT_EQ(vault.saved_history(), first_session);

    vault.harness.ok("vault_lock");
    EXPECT_EQ(vault.failure(agent->persist(vault.bridge().lock_epoch())), "Vault is locked");
}

TEST(agent_jobs, AJobsFinalSaveKeepsItInTheOrderTheJobsWereCreated) {
    AgentVault vault;
    auto first = vault.job(Action{Action::Connect{"h"}}, "running");
    auto second = vault.job(Action{Action::Connect{"h"}}, "completed"); // same second, finished sooner
    vault.add(first);
    vault.add(second);
    vault.run(vault.agent()->persist(first.epoch));
    first.state = "completed";
    vault.run(vault.agent()->persist_history(Record::from(first), first.epoch, false));
    auto saved = decode(vault.saved_history());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].id, first.id);
    EXPECT_EQ(saved[0].state, "completed");
    EXPECT_EQ(saved[1].id, second.id);
}

TEST(agent_jobs, HistorySavesMoveAPendingConnectionsPinButAVaultEditBreaksIt) {
    AgentVault vault;
    auto agent = vault.agent();
    LoopbackPort silent;
    std::string host = vault.host_at(silent.port(), true);
    const std::uint64_t revision =
        json::parse(vault.harness.ok("vault_snapshot"))["revision"].get<std::uint64_t>();

    auto connect = vault.job(Action{Action::Connect{host}}, "pending");
    connect.revision = revision;
    auto other = vault.job(Action{Action::Connect{host}}, "pending");
    other.revision = revision - 1; // pinned to an older revision: not moved
    vault.add(connect);
    vault.add(other);
    vault.run(agent->persist(vault.bridge().lock_epoch()));
    const std::uint64_t after =
        json::parse(vault.harness.ok("vault_snapshot"))["revision"].get<std::uint64_t>();
    EXPECT_EQ(after, revision + 1);
    EXPECT_EQ(vault.find(connect.id)->revision, after);
    EXPECT_EQ(vault.find(other.id)->revision, revision - 1);

    vault.start(connect.id);
    auto opened = vault.settled(connect.id);
    EXPECT_EQ(opened.state, "completed") << opened.error.value_or("");
    ASSERT_TRUE(opened.session_id);
    EXPECT_TRUE(vault.row(*opened.session_id).is_object());
    EXPECT_EQ(decode(vault.saved_history())[0].session_id, opened.session_id);

    // Any other change of the vault since the request: the approval no longer opens the host.
    auto later = vault.job(Action{Action::Connect{host}}, "pending");
    later.revision = json::parse(vault.harness.ok("vault_snapshot"))["revision"].get<std::uint64_t>();
    vault.add(later);
    vault.harness.ok(
        "vault_save_snippet",
        R"({"snippet":{"id":"","label":"l","command":"uptime","tags":[],"kind":"command",)"
        R"("project":"","environment":"","hostId":null,"favorite":false,"notes":"","steps":[]}})");
    vault.start(later.id);
    auto refused = vault.settled(later.id);
    EXPECT_EQ(refused.state, "failed");
    EXPECT_EQ(refused.error, "Host changed; review a new connection request");
    EXPECT_EQ(refused.session_id, std::nullopt);
    EXPECT_EQ(agent->operations.available(), 2u);
}

TEST(agent_jobs, ConnectionWithoutASavedCredentialFails) {
    AgentVault vault;
    std::string host = vault.host_at(1, false);
    auto connect = vault.job(Action{Action::Connect{host}}, "pending");
    connect.revision = json::parse(vault.harness.ok("vault_snapshot"))["revision"].get<std::uint64_t>();
    vault.add(connect);
    vault.start(connect.id);
    auto ended = vault.settled(connect.id);
    EXPECT_EQ(ended.state, "failed");
    EXPECT_EQ(ended.error, "A password or private key is required");
}

TEST(agent_jobs, ANoteJobSavesIntoTheLibrary) {
    AgentVault vault;
    auto note = vault.job(Action{Action::SaveNote{std::string(32, 'f'), "Disk", "sda is full"}}, "pending");
    vault.add(note);
    vault.start(note.id);
    EXPECT_EQ(vault.settled(note.id).state, "completed");
    auto snippets = json::parse(vault.harness.ok("vault_snapshot"))["snippets"];
    ASSERT_EQ(snippets.size(), 1u);
    EXPECT_EQ(snippets[0]["kind"], "note");
    EXPECT_EQ(snippets[0]["label"], "Disk");
    EXPECT_EQ(snippets[0]["notes"], "sda is full");
    EXPECT_EQ(snippets[0]["hostId"], std::string(32, 'f'));
    EXPECT_EQ(snippets[0]["command"], "");
}

TEST(agent_jobs, AFailedFinalSaveAddsItsSentenceAfterTheJobsOwn) {
    AgentVault vault;
    auto agent = vault.agent();
    // Fifty-one requests waiting for review cannot all be saved: the final save of the job fails.
    for (int i = 0; i < 51; ++i)
        vault.add(vault.job(Action{Action::Connect{"h"}}, "pending"));
    auto note = vault.job(Action{Action::SaveNote{"h", "bad\x01label", "n"}}, "pending");
    vault.add(note);
    vault.start(note.id);
    auto ended = vault.settled(note.id);
    EXPECT_EQ(ended.state, "failed");
    EXPECT_EQ(ended.error, "Invalid text field History could not be saved: Active requests exceed the saved "
                           "history limit. Export important output before closing.");
    EXPECT_EQ(agent->operations.available(), 2u);
}

TEST(agent_jobs, ALockBeforeTheJobStartsEndsItUnknownWithoutRunningIt) {
    AgentVault vault;
    auto note = vault.job(Action{Action::SaveNote{"h", "Disk", "n"}}, "running");
    note.cancel.cancel();
    vault.add(note);
    auto permit = vault.agent()->operations.try_acquire();
    vault.agent()->spawn_job(note, vault.bridge().sync_token().child(), std::move(*permit));
    auto ended = vault.settled(note.id);
    EXPECT_EQ(ended.state, "unknown");
    EXPECT_EQ(ended.error, std::string(kAccessEnded));
    EXPECT_TRUE(json::parse(vault.harness.ok("vault_snapshot"))["snippets"].empty());
}

// ---- against the sshd fixture ----

namespace {

std::string connect_fixture(AgentVault& vault) {
    std::string id = vault.quick_to_fixture();
    auto row = vault.wait_status(id, "hostKey");
    EXPECT_EQ(vault.decide(id, row["prompt"]["fingerprint"].get<std::string>(), true, false, false), "ok");
    vault.wait_status(id, "connected");
    return id;
}

std::string run_args(const std::string& session, std::string_view command, unsigned timeout = 10) {
    return R"({"sessionId":)" + quote(session) + R"(,"command":)" + quote(command) + R"(,"timeoutSeconds":)" +
           std::to_string(timeout) + "}";
}

} // namespace

TEST(IntegrationAgentJobs, CompletionSavesTheVaultFirstThenMemoryThenThePermit) {
    TOLVANE_REQUIRE_SSHD();
    AgentVault vault;
    auto agent = vault.agent();
    std::string session = connect_fixture(vault);
    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i)
        ids.push_back(json::parse(vault.harness.ok("command_run", run_args(session, "sleep 0.3")))["id"]
                          .get<std::string>());
    {
        // While the final saves wait for the vault, both runs hold their permits and read "running".
        auto held = vault.run(vault.bridge().vault_mutex().lock());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(agent->operations.available(), 0u);
        for (const auto& id : ids)
            EXPECT_EQ(vault.find(id)->state, "running");
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (agent->operations.available() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(agent->operations.available(), 2u);
    // Permits back: the vault and memory must already hold the final state.
    auto saved = decode(vault.saved_history());
    ASSERT_EQ(saved.size(), 2u);
    for (const auto& record : saved)
        EXPECT_EQ(record.state, "completed");
    for (const auto& id : ids)
        EXPECT_EQ(vault.find(id)->state, "completed");
}

TEST(IntegrationAgentJobs, AgentCommandsNeedTheGrantTheUsersOwnDoNot) {
    TOLVANE_REQUIRE_SSHD();
    AgentVault vault;
    auto agent = vault.agent();
    std::string session = connect_fixture(vault);
    Access access{AccessConfig{{std::string(32, 'a')}, false, false}, "e",
                  vault.bridge().sync_token().child(), vault.bridge().lock_epoch()};
    vault.run(set_access(agent, access));
    auto request = vault.job(Action{Action::Execute{session, "true", 5}}, "pending");
    request.cancel = access.cancel.child();
    vault.add(request);
    vault.start(request.id);
    auto refused = vault.settled(request.id);
    EXPECT_EQ(refused.state, "failed");
    EXPECT_EQ(refused.error, "Host access was not granted");

    auto own = json::parse(vault.harness.ok("command_run", run_args(session, "echo mine")));
    auto done = vault.settled(own["id"].get<std::string>());
    EXPECT_EQ(done.state, "completed");
    EXPECT_EQ(done.result->stdout_text, "mine\n");
    EXPECT_EQ(done.address, "127.0.0.1:" + fixture("SSHD_PORT"));
}

TEST(IntegrationAgentJobs, AHundredJobsInMemoryMakeRoomOnlyByDroppingAFinishedOne) {
    TOLVANE_REQUIRE_SSHD();
    AgentVault vault;
    std::string session = connect_fixture(vault);
    std::vector<Job> filler;
    for (int i = 0; i < 100; ++i) {
        // Of another lock epoch, so that the saves leave them out.
        auto job = vault.job(Action{Action::Connect{"h"}}, i % 2 ? "pending" : "running");
        job.epoch += 1000;
        filler.push_back(job);
        vault.add(job);
    }
    EXPECT_EQ(vault.harness.err("command_run", run_args(session, "true")), "Command history is busy");
    EXPECT_EQ(vault.jobs().size(), 100u);
    EXPECT_EQ(vault.agent()->operations.available(), 2u);

    vault.run(set_state(vault.agent(), filler[3].id, "denied"));
    auto record = json::parse(vault.harness.ok("command_run", run_args(session, "true")));
    auto jobs = vault.jobs();
    ASSERT_EQ(jobs.size(), 100u);
    EXPECT_EQ(jobs[3].id, filler[4].id);
    EXPECT_EQ(jobs.back().id, record["id"].get<std::string>());
    vault.settled(record["id"].get<std::string>());
}

TEST(IntegrationAgentJobs, AJobLargerThanThe256KiBKeptEndsUnknownWithoutAnError) {
    TOLVANE_REQUIRE_SSHD();
    AgentVault vault;
    std::string session = connect_fixture(vault);
    auto record = json::parse(vault.harness.ok("command_run", run_args(session, "head -c 300000 /dev/zero")));
    auto done = vault.settled(record["id"].get<std::string>());
    EXPECT_EQ(done.state, "unknown");
    EXPECT_EQ(done.error, std::nullopt);
    ASSERT_TRUE(done.result);
    EXPECT_TRUE(done.result->truncated);
    EXPECT_EQ(done.result->exit_status, 0u);
}

TEST(IntegrationAgentJobs, TheMemoryBudgetDropsTheOldestOutputInMemory) {
    TOLVANE_REQUIRE_SSHD();
    AgentVault vault;
    std::string session = connect_fixture(vault);
    // 256 KiB on each stream: kept whole by the execution, nine of them pass the 4 MiB budget.
    const std::string command =
        "head -c 262144 /dev/zero | tr '\\0' o; head -c 262144 /dev/zero | tr '\\0' e >&2";
    std::vector<std::string> ids;
    for (int i = 0; i < 9; ++i) {
        ids.push_back(json::parse(vault.harness.ok("command_run", run_args(session, command)))["id"]
                          .get<std::string>());
        auto done = vault.settled(ids.back());
        ASSERT_EQ(done.state, "completed") << i;
        ASSERT_EQ(done.result->stdout_text.size(), 262144u);
    }
    auto oldest = vault.find(ids[0]);
    EXPECT_FALSE(oldest->result);
    EXPECT_EQ(oldest->error, std::string(kOutputDiscarded));
    EXPECT_TRUE(vault.find(ids[1])->result);
    // Nine outputs of 128 KiB each (64 KiB per stream saved) pass the history's 1 MiB: it has dropped its
    // oldest finished records already, so the view shows the live job without output and says why.
    auto shown = json::parse(vault.harness.ok("agent_job", id_args(ids[0])));
    EXPECT_EQ(shown["historical"], false);
    EXPECT_EQ(shown["error"], std::string(kOutputDiscarded));
    EXPECT_TRUE(shown["result"].is_null());
    auto saved = decode(vault.saved_history());
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().id, ids.back());
    EXPECT_EQ(saved.back().result->stdout_text, std::string(65536, 'o'));
    EXPECT_TRUE(saved.back().result->truncated);
    EXPECT_LT(saved.size(), 9u);
}

// ---- review decisions and cancellation ----

namespace {

std::string decide_args(const std::string& id, bool approve) {
    return R"({"id":)" + quote(id) + R"(,"approve":)" + (approve ? "true" : "false") + "}";
}

// Access to the host of the fixture's jobs for this lock epoch.
Access grant_h(AgentVault& vault) {
    Access access{AccessConfig{{std::string(32, 'f')}, false, false}, "http://127.0.0.1:1/mcp",
                  vault.bridge().sync_token().child(), vault.bridge().lock_epoch()};
    vault.run(set_access(vault.agent(), access));
    return access;
}

} // namespace

TEST(agent_decisions, OnlyAPendingRequestOfTheCurrentAccessCanBeDecided) {
    AgentVault vault;
    auto request = vault.job(Action{Action::Connect{"h"}}, "pending");
    vault.add(request);
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(request.id, true)), "Agent access is disabled");
    grant_h(vault);

    auto other_epoch = vault.job(Action{Action::Connect{"h"}}, "pending");
    other_epoch.epoch += 1;
    auto other_host = vault.job(Action{Action::Connect{"x"}}, "pending");
    other_host.host_id = "x";
    auto withdrawn = vault.job(Action{Action::Connect{"h"}}, "pending");
    withdrawn.cancel.cancel();
    auto denied = vault.job(Action{Action::Connect{"h"}}, "denied");
    auto user_run = vault.job(Action{Action::Execute{"s", "true", 5}}, "running", Origin::User);
    for (const auto& job : {other_epoch, other_host, withdrawn, denied, user_run})
        vault.add(job);
    struct Case {
        std::string id;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{std::string(32, '9'), "Request not found"},
                                           {other_epoch.id, "Request is no longer pending"},
                                           {other_host.id, "Request is no longer pending"},
                                           {withdrawn.id, "Request is no longer pending"},
                                           {denied.id, "Request is no longer pending"},
                                           {user_run.id, "Request is no longer pending"}})
        for (bool approve : {true, false})
            EXPECT_EQ(vault.harness.err("agent_decide", decide_args(c.id, approve)), c.error) << c.id;
    EXPECT_EQ(vault.agent()->operations.available(), 2u);

    // A denial is saved and never runs; deciding again is refused.
    EXPECT_EQ(vault.harness.ok("agent_decide", decide_args(request.id, false)), "null");
    EXPECT_EQ(vault.find(request.id)->state, "denied");
    auto saved = decode(vault.saved_history());
    auto record =
        std::find_if(saved.begin(), saved.end(), [&](const Record& r) { return r.id == request.id; });
    ASSERT_NE(record, saved.end());
    EXPECT_EQ(record->state, "denied");
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(request.id, true)),
              "Request is no longer pending");

    vault.run(vault.agent()->stop());
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(other_host.id, true)),
              "Agent access is disabled");
}

TEST(agent_decisions, ApprovalNeedsAFreePermitAndStartsOnlyAfterItsSave) {
    AgentVault vault;
    grant_h(vault);
    auto request = vault.job(Action{Action::SaveNote{"h", "Disk", "n"}}, "pending");
    vault.add(request);
    {
        auto first = vault.agent()->operations.try_acquire();
        auto second = vault.agent()->operations.try_acquire();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(vault.harness.err("agent_decide", decide_args(request.id, true)),
                  "Two agent operations are running; wait before approving another");
        EXPECT_EQ(vault.find(request.id)->state, "pending");
    }
    EXPECT_EQ(vault.harness.ok("agent_decide", decide_args(request.id, true)), "null");
    // The host "h" is not saved, so the note fails; what matters is that it ran and gave its permit back.
    auto ended = vault.settled(request.id);
    EXPECT_NE(ended.state, "pending");
    EXPECT_EQ(vault.agent()->operations.available(), 2u);
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(request.id, true)),
              "Request is no longer pending");
}

TEST(agent_decisions, AnApprovalThatCannotBeSavedRunsNothing) {
    AgentVault vault;
    grant_h(vault);
    // More active jobs than the saved history may hold make every save fail, even after one denial.
    std::vector<Job> pending;
    for (std::size_t i = 0; i < kMaxHistoryRecords + 2; ++i) {
        pending.push_back(vault.job(Action{Action::SaveNote{"h", "Disk", "n"}}, "pending"));
        vault.add(pending.back());
    }
    const std::string before = vault.saved_history();
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(pending[3].id, true)),
              "Nothing ran because its approval could not be saved");
    EXPECT_EQ(vault.find(pending[3].id)->state, "pending");
    EXPECT_EQ(vault.agent()->operations.available(), 2u);
    EXPECT_EQ(vault.saved_history(), before);
    EXPECT_TRUE(json::parse(vault.harness.ok("vault_snapshot"))["snippets"].empty());

    // A denial whose save fails keeps its answer in memory and reports the save's own sentence.
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(pending[4].id, false)),
              "Active requests exceed the saved history limit");
    EXPECT_EQ(vault.find(pending[4].id)->state, "denied");
}

TEST(agent_decisions, CancelSettlesAgentRequestsAndLeavesFinishedOnesAlone) {
    AgentVault vault;
    auto pending = vault.job(Action{Action::Connect{"h"}}, "pending");
    auto running = vault.job(Action{Action::Connect{"h"}}, "running");
    auto completed = vault.job(Action{Action::Connect{"h"}}, "completed");
    auto other_epoch = vault.job(Action{Action::Connect{"x"}}, "pending");
    other_epoch.epoch += 1;
    auto user_run = vault.job(Action{Action::Execute{"s", "true", 5}}, "running", Origin::User);
    for (const auto& job : {pending, running, completed, other_epoch, user_run})
        vault.add(job);
    EXPECT_EQ(vault.harness.err("agent_cancel", id_args(pending.id)), "Agent access is disabled");
    EXPECT_EQ(vault.find(pending.id)->state, "pending");

    grant_h(vault);
    EXPECT_EQ(vault.harness.err("agent_cancel", id_args(user_run.id)), "Request not found");
    EXPECT_FALSE(user_run.cancel.is_cancelled());
    EXPECT_EQ(vault.harness.err("agent_cancel", id_args(std::string(32, '9'))), "Request not found");
    // Neither the epoch nor the grant matters for a cancellation.
    for (const auto& job : {pending, running, completed, other_epoch})
        EXPECT_EQ(vault.harness.ok("agent_cancel", id_args(job.id)), "null") << job.state;
    EXPECT_EQ(vault.find(pending.id)->state, "cancelled");
    EXPECT_EQ(vault.find(running.id)->state, "unknown");
    EXPECT_EQ(vault.find(completed.id)->state, "completed");
    EXPECT_EQ(vault.find(other_epoch.id)->state, "cancelled");
    EXPECT_TRUE(pending.cancel.is_cancelled());
    EXPECT_TRUE(running.cancel.is_cancelled());
    EXPECT_FALSE(completed.cancel.is_cancelled());
    auto saved = decode(vault.saved_history());
    auto state_of = [&](const std::string& id) {
        for (const auto& r : saved)
            if (r.id == id)
                return r.state;
        return std::string("absent");
    };
    EXPECT_EQ(state_of(pending.id), "cancelled");
    EXPECT_EQ(state_of(running.id), "unknown");
    EXPECT_EQ(state_of(completed.id), "completed");
}

TEST(IntegrationAgentDecisions, AnApprovedCommandRunsAndALockWhileItRunsForgetsItAndFreesThePermit) {
    TOLVANE_REQUIRE_SSHD();
    AgentVault vault;
    auto agent = vault.agent();
    // A saved host: agents reach only what the vault holds.
    std::string host = R"({"host":{"id":"","version":0,"label":"fixture","address":"127.0.0.1","port":)" +
                       fixture("SSHD_PORT") + R"(,"username":)" + quote(fixture("SSHD_USER")) +
                       R"(,"identityId":null,"groupId":null,"tags":[],"notes":""},"credential":)" +
                       password_credential(fixture("SSHD_PASSWORD")) + "}";
    auto snapshot = json::parse(vault.harness.ok("vault_save_host", host));
    const std::string host_id = snapshot["hosts"].back()["id"].get<std::string>();
    std::string session =
        json::parse(vault.harness.ok("session_start", R"({"hostId":)" + quote(host_id) + "}"))
            .get<std::string>();
    auto prompt = vault.wait_status(session, "hostKey");
    EXPECT_EQ(vault.decide(session, prompt["prompt"]["fingerprint"].get<std::string>(), true, false, false),
              "ok");
    vault.wait_status(session, "connected");
    vault.harness.ok("agent_enable", R"({"config":{"hostIds":[)" + quote(host_id) +
                                         R"(],"readFiles":false,"readLibrary":false}})");
    auto queue = [&](std::string_view command) {
        auto reply = vault.run(mcp::call_tool(
            agent, "command_request",
            json::parse(R"({"sessionId":)" + quote(session) + R"(,"command":)" + quote(command) + "}")));
        EXPECT_EQ(reply["request"]["action"]["timeoutSeconds"], 60);
        return reply["request"]["id"].get<std::string>();
    };

    const std::string quick = queue("echo reviewed");
    EXPECT_EQ(vault.harness.ok("agent_decide", R"({"id":)" + quote(quick) + R"(,"approve":true})"), "null");
    auto done = vault.settled(quick);
    EXPECT_EQ(done.state, "completed");
    ASSERT_TRUE(done.result);
    EXPECT_EQ(done.result->stdout_text, "reviewed\n");

    const std::string slow = queue("sleep 30");
    EXPECT_EQ(vault.harness.ok("agent_decide", R"({"id":)" + quote(slow) + R"(,"approve":true})"), "null");
    EXPECT_EQ(vault.find(slow)->state, "running");
    auto token = vault.find(slow)->cancel;
    vault.harness.ok("vault_lock");
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(vault.jobs().empty());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (agent->operations.available() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(agent->operations.available(), 2u);
}
