// The agent's jobs against the sshd fixture: a command run's completion order, the grant agents need,
// the limits of the jobs in memory, and an approved command cut short by a lock.
#include "agent_vault.hpp"
#include "tolvane/app/mcp/call_tool.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;
using namespace tolvane::app::agents;
using namespace tolvane::app::test;

namespace {

// Returns only once the tab is connected, so the id can go straight to command_run. The wait for
// "hostKey" has to come first: the fingerprint that decide accepts is read from that row's prompt.
// The check is an EXPECT because gtest's ASSERT macros need a function returning void.
std::string connect_fixture(AgentVault& vault) {
    std::string id = vault.quick_to_fixture();
    auto row = vault.wait_status(id, "hostKey");
    EXPECT_EQ(vault.decide(id, row["prompt"]["fingerprint"].get<std::string>(), true, false, false), "ok");
    vault.wait_status(id, "connected");
    return id;
}

// quote supplies the quotation marks of both strings, while the timeout stays a bare JSON number:
// the default gives "timeoutSeconds":10.
std::string run_args(const std::string& session, std::string_view command, unsigned timeout = 10) {
    return R"({"sessionId":)" + quote(session) + R"(,"command":)" + quote(command) + R"(,"timeoutSeconds":)" +
           std::to_string(timeout) + "}";
}

} // namespace

// Two runs take both permits and the vault's guard is then held over their end. That makes the
// order visible: no permit may come back, and no state in memory may change, before the save has
// gone through.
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
        auto held = vault.run(vault.bridge().guard());
        // Five times the 0.3 s the commands sleep, so by now both should have ended remotely and
        // be waiting only for the guard.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(AgentProbe::free_operations(*agent), 0u);
        for (const auto& id : ids)
            EXPECT_EQ(vault.find(id)->state, "running");
    }
    // The guard went with the block above, so the saves can proceed. The deadline turns a permit
    // that never returns into a failed assertion instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the permits and not the job state, since the permit is the last thing given back.
    // Yielding instead of sleeping keeps the gap before the checks short, so a state written after
    // the permit could still be caught.
    while (AgentProbe::free_operations(*agent) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(AgentProbe::free_operations(*agent), 2u);
    // Permits back: the vault and memory must already hold the final state.
    auto saved = decode(vault.saved_history());
    ASSERT_EQ(saved.size(), 2u);
    for (const auto& record : saved)
        EXPECT_EQ(record.state, "completed");
    for (const auto& id : ids)
        EXPECT_EQ(vault.find(id)->state, "completed");
}

// Two commands on one tab: an agent's job, put into memory and started directly, and the user's
// own command_run. The access in force names a host id the tab does not belong to, which stops
// only the first.
TEST(IntegrationAgentJobs, AgentCommandsNeedTheGrantTheUsersOwnDoNot) {
    TOLVANE_REQUIRE_SSHD();
    AgentVault vault;
    auto agent = vault.agent();
    std::string session = connect_fixture(vault);
    Access access{AccessConfig{{std::string(32, 'a')}, false, false}, "e",
                  vault.bridge().sync_token().child(), vault.bridge().lock_epoch()};
    vault.run(set_access(agent, access));
    auto request = vault.job(Action{Action::Execute{session, "true", 5}}, "pending");
    // Tied to the access, so that cancelling the access cancels the request too. It is set before
    // add and start so that the job they handle carries it.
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

// Fills memory to its limit with active jobs, then shows that one finished job is enough to let a
// new command in.
TEST(IntegrationAgentJobs, AHundredJobsInMemoryMakeRoomOnlyByDroppingAFinishedOne) {
    TOLVANE_REQUIRE_SSHD();
    AgentVault vault;
    std::string session = connect_fixture(vault);
    std::vector<Job> filler;
    // Odd entries are pending and even ones running. None is finished, so there is nothing that
    // may be dropped.
    for (int i = 0; i < 100; ++i) {
        // Of another lock epoch, so that the saves leave them out.
        auto job = vault.job(Action{Action::Connect{"h"}}, i % 2 ? "pending" : "running");
        job.epoch += 1000;
        filler.push_back(job);
        vault.add(job);
    }
    EXPECT_EQ(vault.harness.err("command_run", run_args(session, "true")), "Command history is busy");
    // The refusal must leave nothing behind: no hundred-and-first job and no permit taken.
    EXPECT_EQ(vault.jobs().size(), 100u);
    EXPECT_EQ(AgentProbe::free_operations(*vault.agent()), 2u);

    // Entry 3 was pending and is now the only finished job, hence the only one that can make room.
    vault.run(set_state(vault.agent(), filler[3].id, "denied"));
    auto record = json::parse(vault.harness.ok("command_run", run_args(session, "true")));
    auto jobs = vault.jobs();
    ASSERT_EQ(jobs.size(), 100u);
    // With entry 3 gone the later ones move up by one: filler[4] sits at index 3 and the new
    // command at index 99.
    EXPECT_EQ(jobs[3].id, filler[4].id);
    EXPECT_EQ(jobs.back().id, record["id"].get<std::string>());
    vault.settled(record["id"].get<std::string>());
}

// 300000 bytes are 37856 more than the 262144 kept of a stream. The output is cut and the state
// becomes "unknown" even though the command exited with 0; the truncated flag, not an error text,
// tells why.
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

// Each run keeps 2 x 262144 bytes, or 512 KiB. Eight runs fill the 4 MiB exactly and the ninth
// passes it, so dropping the output of the first is enough and the second keeps its own.
TEST(IntegrationAgentJobs, TheMemoryBudgetDropsTheOldestOutputInMemory) {
    TOLVANE_REQUIRE_SSHD();
    AgentVault vault;
    std::string session = connect_fixture(vault);
    // 256 KiB on each stream: kept whole by the execution, nine of them pass the 4 MiB budget.
    const std::string command =
        "head -c 262144 /dev/zero | tr '\\0' o; head -c 262144 /dev/zero | tr '\\0' e >&2";
    std::vector<std::string> ids;
    // Each run settles before the next starts, so ids is also the order of completion and ids[0]
    // is surely the oldest output.
    for (int i = 0; i < 9; ++i) {
        ids.push_back(json::parse(vault.harness.ok("command_run", run_args(session, command)))["id"]
                          .get<std::string>());
        auto done = vault.settled(ids.back());
        ASSERT_EQ(done.state, "completed") << i;
        // Exactly the limit of one stream: a full stream still counts as complete, unlike the
        // longer one in the test above.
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
    // The saved copy holds 65536 bytes of a stream where memory held 262144, so the record is
    // marked truncated although the run itself was not.
    EXPECT_EQ(saved.back().result->stdout_text, std::string(65536, 'o'));
    EXPECT_TRUE(saved.back().result->truncated);
    // Eight outputs of 128 KiB would already fill the 1 MiB without any other field, so only an
    // upper bound is checked.
    EXPECT_LT(saved.size(), 9u);
}

// Takes the whole way of an agent's command: saved host, connected tab, grant, request through the
// tool, the user's approval, the run. The second command is still running when the vault locks.
TEST(IntegrationAgentDecisions, AnApprovedCommandRunsAndALockWhileItRunsForgetsItAndFreesThePermit) {
    TOLVANE_REQUIRE_SSHD();
    AgentVault vault;
    auto agent = vault.agent();
    // A saved host: agents reach only what the vault holds.
    std::string host = R"({"host":{"id":"","version":0,"label":"fixture","address":"127.0.0.1","port":)" +
                       fixture("SSHD_PORT") + R"(,"username":)" + quote(fixture("SSHD_USER")) +
                       R"(,"identityId":null,"groupId":null,"tags":[],"notes":""},"credential":)" +
                       password_credential(fixture("SSHD_PASSWORD")) + "}";
    // The host is sent without an id and gets one on saving; the reply lists the new host last.
    // The session and the grant below both need that id.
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
    // Asks for a command as an agent does, through the tool. The request leaves out the timeout,
    // so the reply must show the default of 60 seconds. The returned id is what agent_decide
    // takes.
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

    // Sleeps twice as long as the 15 s wait below, so a permit that returns in time cannot come
    // from the command ending by itself.
    const std::string slow = queue("sleep 30");
    EXPECT_EQ(vault.harness.ok("agent_decide", R"({"id":)" + quote(slow) + R"(,"approve":true})"), "null");
    EXPECT_EQ(vault.find(slow)->state, "running");
    // Taken before the lock, because afterwards the job is gone from memory and could not be
    // found.
    auto token = vault.find(slow)->cancel;
    vault.harness.ok("vault_lock");
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(vault.jobs().empty());
    // The lock forgets the job at once, but the execution may still be winding down, so the permit
    // is waited for.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (AgentProbe::free_operations(*agent) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(AgentProbe::free_operations(*agent), 2u);
}
