// The agent over a real open vault: access checks, history saves and their epoch guard, the pin of a
// connection request, review decisions and cancellation. The user's command runs against the sshd fixture
// are in agent_jobs_integration_test.cpp.
#include "agent_vault.hpp"
#include "tolvane/app/mcp/call_tool.hpp"

#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;
using namespace tolvane::app::agents;
using namespace tolvane::app::test;

namespace {

// The argument of vault_unlock. Its secret has to be the one the fixture's vault was created with,
// or the unlock after a lock fails.
constexpr const char* kPassphrase = R"({"secret":"correct horse battery","recovery":false})";

// Drops the result of access() so that failure() can run the check and return its error text, or
// "no error" if it passes. The agent comes by value: the coroutine's frame then owns it across
// suspensions.
Awaitable<void> check_access(std::shared_ptr<Agent> agent) {
    co_await agent->access();
}

// The same for session(); the id is by value too, so that it outlives the caller's temporary
// string.
Awaitable<void> check_session(std::shared_ptr<Agent> agent, std::string id) {
    co_await agent->session(std::move(id));
}

} // namespace

// The steps build on one another: no access, access to another host, access expired in two ways,
// and a valid access ended by a lock.
TEST(agent_jobs, AccessAndSessionChecks) {
    AgentVault vault;
    auto agent = vault.agent();
    EXPECT_EQ(vault.failure(check_access(agent)), "Agent access is disabled");

    // The tab opened to this port stays in the connecting state, which the session and command_run
    // checks below rely on.
    LoopbackPort silent;
    std::string quick = vault.quick(silent.port(), password_credential("pw"));
    // The child token and the lock epoch decide whether an access still holds; both are current
    // here, so the first check after it passes.
    Access access{AccessConfig{{std::string(32, 'a')}, false, false}, "http://127.0.0.1:1/mcp",
                  vault.bridge().sync_token().child(), vault.bridge().lock_epoch()};
    vault.run(set_access(agent, access));
    EXPECT_EQ(vault.failure(check_access(agent)), "no error");
    // An unknown session is reported as such; the complaint about the grant is for a tab that
    // exists.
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
    // Three jobs were added: the two pending ones count, the one of another epoch included, and
    // the denied one does not.
    EXPECT_EQ(json::parse(vault.harness.ok("agent_activity"))["pending"], 2);
    // An agent request is not the user's to cancel.
    auto request = vault.job(Action{Action::Execute{quick, "true", 5}}, "running");
    vault.add(request);
    EXPECT_EQ(vault.harness.err("command_cancel", id_args(request.id)), "Command not found");
    EXPECT_FALSE(request.cancel.is_cancelled());

    // The first way to expire: the token is cancelled while the epoch is still right. The agent
    // sees it through its own copy of the access, since copies of a token share their state.
    access.cancel.cancel();
    EXPECT_EQ(vault.failure(check_access(agent)), "Agent access expired; unlock and reconnect it in the app");
    // The second way: a fresh token with an epoch that does not match. Either one alone is enough
    // to end the access.
    access.cancel = vault.bridge().sync_token().child();
    access.epoch = vault.bridge().lock_epoch() + 2;
    vault.run(set_access(agent, access));
    EXPECT_EQ(vault.failure(check_access(agent)), "Agent access expired; unlock and reconnect it in the app");

    // The lock ends the access and forgets every job, of both origins.
    access.epoch = vault.bridge().lock_epoch();
    // A valid access again, so that the lock below has something to end.
    vault.run(set_access(agent, access));
    vault.add(vault.job(Action{Action::Connect{"h"}}, "pending"));
    vault.add(vault.job(Action{Action::Execute{quick, "true", 5}}, "completed", Origin::User));
    vault.harness.ok("vault_lock");
    EXPECT_TRUE(access.cancel.is_cancelled());
    // After a lock the access itself is gone, so the answer is "disabled" and not "expired".
    EXPECT_EQ(vault.failure(check_access(agent)), "Agent access is disabled");
    EXPECT_TRUE(vault.jobs().empty());
}

// Stopping cancels the tokens of the agent's active jobs, settles their states and saves them,
// while the user's run goes on untouched.
TEST(agent_jobs, StoppingAccessSettlesTheAgentsActiveJobsOnly) {
    AgentVault vault;
    auto agent = vault.agent();
    Access access{AccessConfig{{"h"}, false, false}, "e", vault.bridge().sync_token().child(),
                  vault.bridge().lock_epoch()};
    vault.run(set_access(agent, access));
    auto pending = vault.job(Action{Action::Connect{"h"}}, "pending");
    // This job hangs on the access's token, while the running one keeps the token it was made
    // with. Both must end up cancelled, so stop() cannot rely on the access's token alone.
    pending.cancel = access.cancel.child();
    auto running = vault.job(Action{Action::Connect{"h"}}, "running");
    auto user = vault.job(Action{Action::Execute{"s", "true", 5}}, "running", Origin::User);
    for (const auto& job : {pending, running, user})
        vault.add(job);
    vault.run(agent->stop());
    // A pending job never started, so "cancelled" is certain. A running one may already have had
    // an effect, so its outcome is "unknown".
    EXPECT_EQ(vault.find(pending.id)->state, "cancelled");
    EXPECT_EQ(vault.find(running.id)->state, "unknown");
    EXPECT_EQ(vault.find(user.id)->state, "running");
    EXPECT_TRUE(pending.cancel.is_cancelled());
    EXPECT_TRUE(running.cancel.is_cancelled());
    EXPECT_FALSE(user.cancel.is_cancelled());
    // stop() must have saved already, with no further call. The records stand in the order the
    // jobs were added, the user's run last.
    auto saved = decode(vault.saved_history());
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].state, "cancelled");
    EXPECT_EQ(saved[1].state, "unknown");
    EXPECT_EQ(saved[2].origin, "user");
}

// A save names the epoch it belongs to. It is refused once the vault has been locked since, even
// if it is open again, and also while the vault is locked.
TEST(agent_jobs, HistorySaveRefusesAfterALockAndLeavesTheNextSessionAlone) {
    AgentVault vault;
    auto agent = vault.agent();
    const std::uint64_t before_lock = vault.bridge().lock_epoch();
    vault.add(vault.job(Action{Action::Connect{"h"}}, "completed"));
    vault.run(save_history(agent, before_lock));
    // Kept as the raw text, so that the comparison after the refused save shows any change at all,
    // not just a different number of records.
    const std::string first_session = vault.saved_history();
    EXPECT_EQ(decode(first_session).size(), 1u);

    vault.harness.ok("vault_lock");
    vault.harness.ok("vault_unlock", kPassphrase);
    // A job of the earlier session that slipped back in, saved under its own epoch, must not land here.
    auto stale = vault.job(Action{Action::Connect{"h"}}, "completed");
    // The job and the save now agree on the old epoch, so only a comparison with the vault's
    // current epoch can refuse them.
    stale.epoch = before_lock;
    vault.add(stale);
    EXPECT_EQ(vault.failure(save_history(agent, before_lock)), "Vault changed; history was not saved");
    EXPECT_EQ(vault.saved_history(), first_session);

    vault.harness.ok("vault_lock");
    // The epoch passed is the current one this time, so the refusal comes from the lock and not
    // from the epoch guard.
    EXPECT_EQ(vault.failure(save_history(agent, vault.bridge().lock_epoch())), "Vault is locked");
}

// The second job finishes before the first. When the first one's final record is saved, it must
// take its old place and not go behind the second.
TEST(agent_jobs, AJobsFinalSaveKeepsItInTheOrderTheJobsWereCreated) {
    AgentVault vault;
    auto first = vault.job(Action{Action::Connect{"h"}}, "running");
    auto second = vault.job(Action{Action::Connect{"h"}}, "completed"); // same second, finished sooner
    vault.add(first);
    vault.add(second);
    // Writes both jobs, the first still as "running", so the next save has an entry to replace.
    vault.run(save_history(vault.agent(), first.epoch));
    first.state = "completed";
    // The final state reaches the save as a record of its own, apart from the jobs the save takes
    // from memory.
    vault.run(save_history(vault.agent(), first.epoch, Record::from(first)));
    auto saved = decode(vault.saved_history());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].id, first.id);
    EXPECT_EQ(saved[0].state, "completed");
    EXPECT_EQ(saved[1].id, second.id);
}

// A connection request is pinned to a vault revision. Saving the history raises that revision too,
// so the save has to carry the pin along, or each save would void the requests waiting for review.
// An edit made by anything else leaves the pin behind and the connection is refused.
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
    vault.run(save_history(agent, vault.bridge().lock_epoch()));
    const std::uint64_t after =
        json::parse(vault.harness.ok("vault_snapshot"))["revision"].get<std::uint64_t>();
    // One save is one revision: a request pinned to 7 moves to 8, while the one pinned to 6 stays
    // at 6 because it was out of date before the save.
    EXPECT_EQ(after, revision + 1);
    EXPECT_EQ(vault.find(connect.id)->revision, after);
    EXPECT_EQ(vault.find(other.id)->revision, revision - 1);

    // Works only because the pin moved; with the old revision the start would be refused like the
    // one at the end of this test.
    vault.start(connect.id);
    auto opened = vault.settled(connect.id);
    EXPECT_EQ(opened.state, "completed") << opened.error.value_or("");
    ASSERT_TRUE(opened.session_id);
    // The job ends by opening a tab, and its session id leads to that tab's row. A completed job
    // does not mean that the login is done.
    EXPECT_TRUE(vault.row(*opened.session_id).is_object());
    EXPECT_EQ(decode(vault.saved_history())[0].session_id, opened.session_id);

    // Any other change of the vault since the request: the approval no longer opens the host.
    auto later = vault.job(Action{Action::Connect{host}}, "pending");
    // Read afresh, because the saves made while the first job ran have raised the revision beyond
    // "after".
    later.revision = json::parse(vault.harness.ok("vault_snapshot"))["revision"].get<std::uint64_t>();
    vault.add(later);
    // The snippet has nothing to do with the host, but saving it raises the revision: the pin
    // covers the whole vault, not just the host's entry.
    vault.harness.ok(
        "vault_save_snippet",
        R"({"snippet":{"id":"","label":"l","command":"uptime","tags":[],"kind":"command",)"
        R"("project":"","environment":"","hostId":null,"favorite":false,"notes":"","steps":[]}})");
    vault.start(later.id);
    auto refused = vault.settled(later.id);
    EXPECT_EQ(refused.state, "failed");
    EXPECT_EQ(refused.error, "Host changed; review a new connection request");
    EXPECT_EQ(refused.session_id, std::nullopt);
    // Both the opened and the refused connection have given their permits back.
    EXPECT_EQ(AgentProbe::free_operations(*agent), 2u);
}

// The host is stored without a credential. The request is pinned to the current revision, so the
// pin holds and the missing credential is what ends the job.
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

// The three values of the action end up as the snippet's hostId, label and notes. Its kind is
// "note" and its command stays empty.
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

// The job fails and then its final save fails as well. Both sentences have to reach the user, the
// job's own first.
TEST(agent_jobs, AFailedFinalSaveAddsItsSentenceAfterTheJobsOwn) {
    AgentVault vault;
    auto agent = vault.agent();
    // Fifty-one requests waiting for review cannot all be saved: the final save of the job fails.
    for (int i = 0; i < 51; ++i)
        vault.add(vault.job(Action{Action::Connect{"h"}}, "pending"));
    // The job must fail by itself, or there would be only one sentence to show. The escape \x01
    // ends before the "l", which is no hex digit, so the label holds a single control character.
    auto note = vault.job(Action{Action::SaveNote{"h", "bad\x01label", "n"}}, "pending");
    vault.add(note);
    vault.start(note.id);
    auto ended = vault.settled(note.id);
    EXPECT_EQ(ended.state, "failed");
    // Three parts joined by spaces: the job's "Invalid text field", the reason the save gave, and
    // the advice to export the output.
    EXPECT_EQ(ended.error, "Invalid text field History could not be saved: Active requests exceed the saved "
                           "history limit. Export important output before closing.");
    // A failed final save must not keep the permit, or two such jobs would block the agent for
    // good.
    EXPECT_EQ(AgentProbe::free_operations(*agent), 2u);
}

// Starts a job whose token is already cancelled, as if the lock had come between the approval and
// the first step. The job has to settle without touching the library.
TEST(agent_jobs, ALockBeforeTheJobStartsEndsItUnknownWithoutRunningIt) {
    AgentVault vault;
    auto note = vault.job(Action{Action::SaveNote{"h", "Disk", "n"}}, "running");
    note.cancel.cancel();
    vault.add(note);
    // spawn_job takes over a permit the caller has already got, so it is moved in. A new agent has
    // both free, so the optional holds one.
    auto permit = AgentProbe::try_operation(*vault.agent());
    AgentProbe::spawn_job(*vault.agent(), note, vault.bridge().sync_token().child(), std::move(*permit));
    auto ended = vault.settled(note.id);
    EXPECT_EQ(ended.state, "unknown");
    EXPECT_EQ(ended.error, std::string(kAccessEnded));
    // The state alone would not show whether the note was written; the empty library does.
    EXPECT_TRUE(json::parse(vault.harness.ok("vault_snapshot"))["snippets"].empty());
}

// ---- review decisions and cancellation ----

namespace {

// Writes approve as a bare JSON true or false, not as a string.
std::string decide_args(const std::string& id, bool approve) {
    return R"({"id":)" + quote(id) + R"(,"approve":)" + (approve ? "true" : "false") + "}";
}

// Access to the host of the fixture's jobs for this lock epoch.
Access grant_h(AgentVault& vault) {
    // The grant is compared with a job's host_id and not with the "h" inside its action, so jobs
    // acting on "h" still fall under it. The token and epoch are current, so that this access has
    // not expired.
    Access access{AccessConfig{{std::string(32, 'f')}, false, false}, "http://127.0.0.1:1/mcp",
                  vault.bridge().sync_token().child(), vault.bridge().lock_epoch()};
    vault.run(set_access(vault.agent(), access));
    return access;
}

} // namespace

// A script of the page cannot approve by itself: only a call the user's click or key press led to does.
TEST(agent_decisions, APageCallApprovesOnlyWithTheUsersActivation) {
    AgentVault vault;
    auto request = vault.job(Action{Action::Connect{"h"}}, "pending");
    auto other = vault.job(Action{Action::Connect{"h"}}, "pending");
    // Already decided, so that an activated approval can be tried without starting anything: the
    // later error proves that the call got past the activation check.
    auto denied = vault.job(Action{Action::Connect{"h"}}, "denied");
    for (const auto& job : {request, other, denied})
        vault.add(job);
    // Granted before the first call, so that a missing access cannot be the reason for its
    // refusal.
    grant_h(vault);
    Outcome refused = vault.harness.page_call("agent_decide", decide_args(request.id, true), false);
    EXPECT_EQ(refused.text(), kApprovalNeedsUser);
    // The refusal comes before any effect: the request can still be approved and no permit was
    // taken.
    EXPECT_EQ(vault.find(request.id)->state, "pending");
    EXPECT_EQ(AgentProbe::free_operations(*vault.agent()), 2u);
    // With the activation the call reaches the decision and its own checks.
    EXPECT_EQ(vault.harness.page_call("agent_decide", decide_args(denied.id, true), true).text(),
              "Request is no longer pending");
    // Denying runs nothing and needs no activation.
    EXPECT_EQ(vault.harness.page_call("agent_decide", decide_args(other.id, false), false).text(), "null");
    EXPECT_EQ(vault.find(other.id)->state, "denied");
}

// Checks the access first, then one job for each reason to refuse, then a real denial, and last
// the same kind of call after the access has stopped.
TEST(agent_decisions, OnlyAPendingRequestOfTheCurrentAccessCanBeDecided) {
    AgentVault vault;
    auto request = vault.job(Action{Action::Connect{"h"}}, "pending");
    vault.add(request);
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(request.id, true)), "Agent access is disabled");
    grant_h(vault);

    auto other_epoch = vault.job(Action{Action::Connect{"h"}}, "pending");
    // From here each job breaks one condition and is otherwise like the valid request, so a
    // refusal points to that condition.
    other_epoch.epoch += 1;
    auto other_host = vault.job(Action{Action::Connect{"x"}}, "pending");
    // This field is what takes the job out of the grant; the "x" in the action alone would not.
    other_host.host_id = "x";
    auto withdrawn = vault.job(Action{Action::Connect{"h"}}, "pending");
    // Its state still reads "pending", so only the cancelled token can give it away.
    withdrawn.cancel.cancel();
    auto denied = vault.job(Action{Action::Connect{"h"}}, "denied");
    auto user_run = vault.job(Action{Action::Execute{"s", "true", 5}}, "running", Origin::User);
    for (const auto& job : {other_epoch, other_host, withdrawn, denied, user_run})
        vault.add(job);
    struct Case {
        std::string id;
        std::string error;
    };
    // Only an id that is nowhere in memory gets "not found". The user's run gets "no longer
    // pending" here, whereas agent_cancel answers "not found" for it. Both answers are tried,
    // since a denial is held to the same conditions as an approval.
    for (const auto& c : std::vector<Case>{{std::string(32, '9'), "Request not found"},
                                           {other_epoch.id, "Request is no longer pending"},
                                           {other_host.id, "Request is no longer pending"},
                                           {withdrawn.id, "Request is no longer pending"},
                                           {denied.id, "Request is no longer pending"},
                                           {user_run.id, "Request is no longer pending"}})
        for (bool approve : {true, false})
            EXPECT_EQ(vault.harness.err("agent_decide", decide_args(c.id, approve)), c.error) << c.id;
    // Six ids tried both ways make twelve refusals, and none may have kept a permit.
    EXPECT_EQ(AgentProbe::free_operations(*vault.agent()), 2u);

    // A denial is saved and never runs; deciding again is refused.
    EXPECT_EQ(vault.harness.ok("agent_decide", decide_args(request.id, false)), "null");
    EXPECT_EQ(vault.find(request.id)->state, "denied");
    auto saved = decode(vault.saved_history());
    // Looked up by id, because the history also holds other jobs of this epoch.
    auto record =
        std::find_if(saved.begin(), saved.end(), [&](const Record& r) { return r.id == request.id; });
    // Stops the test before the iterator is used if the record is missing.
    ASSERT_NE(record, saved.end());
    EXPECT_EQ(record->state, "denied");
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(request.id, true)),
              "Request is no longer pending");

    vault.run(vault.agent()->stop());
    // The same id got "no longer pending" above. Now the access check answers first, before the
    // request is looked at.
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(other_host.id, true)),
              "Agent access is disabled");
}

// The same request is refused while both permits are taken and approved once they are free, so a
// refusal for lack of a permit must not use the request up.
TEST(agent_decisions, ApprovalNeedsAFreePermitAndStartsOnlyAfterItsSave) {
    AgentVault vault;
    grant_h(vault);
    auto request = vault.job(Action{Action::SaveNote{"h", "Disk", "n"}}, "pending");
    vault.add(request);
    {
        // Both permits are held until the end of this block; leaving it gives them back, which the
        // approval after it depends on.
        auto first = AgentProbe::try_operation(*vault.agent());
        auto second = AgentProbe::try_operation(*vault.agent());
        ASSERT_TRUE(first && second);
        EXPECT_EQ(vault.harness.err("agent_decide", decide_args(request.id, true)),
                  "Two agent operations are running; wait before approving another");
        EXPECT_EQ(vault.find(request.id)->state, "pending");
    }
    EXPECT_EQ(vault.harness.ok("agent_decide", decide_args(request.id, true)), "null");
    // The host "h" is not saved, so the note fails; what matters is that it ran and gave its permit back.
    auto ended = vault.settled(request.id);
    EXPECT_NE(ended.state, "pending");
    EXPECT_EQ(AgentProbe::free_operations(*vault.agent()), 2u);
    // One approval is all a request gets: once it has run it cannot be run again.
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(request.id, true)),
              "Request is no longer pending");
}

// An approval must be on record before its command may run, so a save that fails takes the
// approval back. A denial is treated differently and stands even unsaved.
TEST(agent_decisions, AnApprovalThatCannotBeSavedRunsNothing) {
    AgentVault vault;
    grant_h(vault);
    // More active jobs than the saved history may hold make every save fail, even after one denial.
    std::vector<Job> pending;
    // An approved job stays active, leaving two above the limit; a denied one drops out, leaving
    // one above. So the save fails in both cases.
    for (std::size_t i = 0; i < kMaxHistoryRecords + 2; ++i) {
        pending.push_back(vault.job(Action{Action::SaveNote{"h", "Disk", "n"}}, "pending"));
        vault.add(pending.back());
    }
    const std::string before = vault.saved_history();
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(pending[3].id, true)),
              "Nothing ran because its approval could not be saved");
    // Back to pending, so that the user can approve it again once there is room. The permit taken
    // for it is free as well.
    EXPECT_EQ(vault.find(pending[3].id)->state, "pending");
    EXPECT_EQ(AgentProbe::free_operations(*vault.agent()), 2u);
    EXPECT_EQ(vault.saved_history(), before);
    EXPECT_TRUE(json::parse(vault.harness.ok("vault_snapshot"))["snippets"].empty());

    // A denial whose save fails keeps its answer in memory and reports the save's own sentence.
    EXPECT_EQ(vault.harness.err("agent_decide", decide_args(pending[4].id, false)),
              "Active requests exceed the saved history limit");
    // Nothing can run from a denial, so it is not taken back when the save fails; only the error
    // tells that it is missing from the history.
    EXPECT_EQ(vault.find(pending[4].id)->state, "denied");
}

// Cancelling needs an access in force but asks less of the job than a decision does: another epoch
// or a host outside the grant is no obstacle.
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
    // Without an access the call fails before it reaches the job, which stays as it was.
    EXPECT_EQ(vault.harness.err("agent_cancel", id_args(pending.id)), "Agent access is disabled");
    EXPECT_EQ(vault.find(pending.id)->state, "pending");

    grant_h(vault);
    // The user's runs are hidden from this call, just as command_cancel does not find an agent's
    // request. Its token must stay untouched.
    EXPECT_EQ(vault.harness.err("agent_cancel", id_args(user_run.id)), "Request not found");
    EXPECT_FALSE(user_run.cancel.is_cancelled());
    EXPECT_EQ(vault.harness.err("agent_cancel", id_args(std::string(32, '9'))), "Request not found");
    // Neither the epoch nor the grant matters for a cancellation.
    for (const auto& job : {pending, running, completed, other_epoch})
        EXPECT_EQ(vault.harness.ok("agent_cancel", id_args(job.id)), "null") << job.state;
    EXPECT_EQ(vault.find(pending.id)->state, "cancelled");
    EXPECT_EQ(vault.find(running.id)->state, "unknown");
    // The call answered "null" for this one too: cancelling a finished job is accepted and changes
    // neither its state nor its token.
    EXPECT_EQ(vault.find(completed.id)->state, "completed");
    EXPECT_EQ(vault.find(other_epoch.id)->state, "cancelled");
    EXPECT_TRUE(pending.cancel.is_cancelled());
    EXPECT_TRUE(running.cancel.is_cancelled());
    EXPECT_FALSE(completed.cancel.is_cancelled());
    auto saved = decode(vault.saved_history());
    // Gives "absent" for a missing record, so the comparison fails with a readable value. The job
    // of the other epoch is not asked for, because saves leave such jobs out.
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
