// The review-request tools over the real agent and vault: argument reading, the checks and their
// sentences, the queued job and its saved review, the pending and list limits, and the follow-up tools.

#include "../connections/connections_support.hpp"
#include "agent_support.hpp"
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/app/mcp/call_tool.hpp"
#include "tolvane/vault/records.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <gtest/gtest.h>

using namespace tolvane::app::test;
namespace agents = tolvane::app::agents;
namespace json = tolvane::json;
namespace mcp = tolvane::app::mcp;
namespace records = tolvane::vault::records;
using tolvane::Awaitable;

namespace {

// Drives the tools with which an agent asks for a connection, a command or a saved note, and
// checks what lands in the agent's job list. The fixture puts hosts into the vault and grants
// access to them; requests then go through call(), which gives back JSON or an error sentence.
// Where a test needs a list in a certain state, it adds finished, running or pending jobs
// directly, past the request checks. Hosts must be saved and granted before a request for them can
// be queued, and jobs() reads the list afterwards.
records::Host host(std::string label, std::optional<std::uint16_t> port, std::string username) {
    records::Host h;
    h.id = records::Text(tolvane::new_id());
    h.version = 1;
    h.label = records::Text(label);
    h.address = records::Text("10.0.0.7");
    h.port = port;
    h.username = records::Text(username);
    return h;
}

class McpRequestTools : public ::testing::Test {
protected:
    std::shared_ptr<agents::Agent> agent() { return vault.application().context().agent; }

    // Returns the id, copied before the host is moved away, because both the grant and the request
    // arguments name hosts by id.
    std::string add(records::Host h) {
        std::string id(h.id.view());
        // The lambda is mutable so that it can move its captured host into the vault; without that
        // the capture would be const and be copied.
        auto edit = [h = std::move(h)](records::VaultData& data) mutable {
            data.hosts.push_back(std::move(h));
        };
        vault.run(vault.application().bridge().mutate(std::move(edit)));
        return id;
    }
    // Files and library are both off, so every request queued in these tests shows that neither
    // permission is needed for it.
    void grant(std::vector<std::string> hosts) {
        vault.run(install_access(agent(), agents::AccessConfig{std::move(hosts), false, false}));
    }
    // Builds a job in any state without a request behind it. The label, address and time are fixed
    // values; what the tests vary are the host, state and origin.
    agents::Job job(std::string host_id, std::string state, agents::Origin origin = agents::Origin::Agent) {
        agents::Job j;
        j.id = tolvane::new_id();
        j.host_id = std::move(host_id);
        j.host_label = "web";
        j.address = "deploy@10.0.0.7:22";
        j.action = agents::Action{agents::Action::Connect{j.host_id}};
        j.state = std::move(state);
        j.created_at = 1700000000;
        j.origin = origin;
        // The token and epoch come from the vault as it is open now, so the job belongs to the
        // present unlock.
        j.cancel = vault.application().bridge().sync_token().child();
        j.epoch = vault.application().bridge().lock_epoch();
        return j;
    }
    // Goes straight into the list, skipping the grant, pending and room checks that a request has
    // to pass.
    void add(agents::Job j) { vault.run(add_job(agent(), std::move(j))); }
    std::vector<agents::Job> jobs() { return vault.run(jobs_of(agent())); }

    // A success begins with "{" and a refusal with "error: ", which is how the limit tests below
    // tell them apart.
    std::string call(std::string name, std::string_view arguments) {
        try {
            return json::dump(vault.run(mcp::call_tool(
                agent(), std::move(name), json::parse(arguments, {json::Duplicates::LastWins}))));
        } catch (const tolvane::Error& e) {
            return "error: " + e.sentence();
        }
    }
    std::string connect(const std::string& host_id) {
        return call("connection_request", R"({"hostId":)" + quote(host_id) + "}");
    }

    OpenVault vault;
};

} // namespace

TEST_F(McpRequestTools, ArgumentsAndChecksFailWithTheirOwnSentence) {
    const std::string web = add(host("web", std::nullopt, "deploy"));
    const std::string other = add(host("db", 2222, "root"));
    // This id passes the grant check and fails on the vault lookup, while `other` is in the vault
    // and fails on the grant: two different sentences.
    const std::string gone = std::string(32, 'd'); // granted, but not in the vault
    grant({web, gone});
    // An unfinished object: each note case adds the label's value and the rest, including the
    // closing brace.
    const std::string note = R"({"hostId":)" + quote(web) + R"(,"label":)";
    struct Case {
        const char* tool;
        std::string arguments;
        const char* outcome;
    };
    // A wrong type and a bad value fail differently. A timeout of null, "60", -1 or 1.5 cannot be
    // read at all, while 0 and 121 are read and then fall outside the range. No session "s"
    // exists, so "Session not found" means that the command itself passed: 8192 characters do,
    // 8193 do not.
    const std::vector<Case> cases = {
        {"connection_request", R"({"hostId":)" + quote(web) + R"(,"kind":"connect"})",
         "error: Unexpected argument"},
        {"connection_request", R"({"hostId":)" + quote(web) + R"(,"timeoutSeconds":5})",
         "error: Invalid request arguments"},
        {"connection_request", "{}", "error: Invalid request arguments"},
        {"connection_request", R"({"hostId":7})", "error: Invalid request arguments"},
        {"command_request", R"({"sessionId":"s","command":"ls","timeoutSeconds":null})",
         "error: Invalid request arguments"},
        {"command_request", R"({"sessionId":"s","command":"ls","timeoutSeconds":"60"})",
         "error: Invalid request arguments"},
        {"command_request", R"({"sessionId":"s","command":"ls","timeoutSeconds":-1})",
         "error: Invalid request arguments"},
        {"command_request", R"({"sessionId":"s","command":"ls","timeoutSeconds":1.5})",
         "error: Invalid request arguments"},
        {"command_request", R"({"sessionId":"s","command":"ls","timeoutSeconds":0})",
         "error: Invalid command or timeout"},
        {"command_request", R"({"sessionId":"s","command":"ls","timeoutSeconds":121})",
         "error: Invalid command or timeout"},
        {"command_request", R"({"sessionId":"s","command":"   "})", "error: Invalid command or timeout"},
        {"command_request", R"({"sessionId":"s","command":"ls\u0000rm"})",
         "error: Invalid command or timeout"},
        {"command_request", R"({"sessionId":"s","command":"ls\rrm -rf"})",
         "error: Invalid command or timeout"},
        {"command_request", R"({"sessionId":"s","command":")" + std::string(8193, 'x') + "\"}",
         "error: Invalid command or timeout"},
        // Invisible format characters would make the reviewed command read differently from the one run.
        {"command_request", R"({"sessionId":"s","command":"echo \u202egnp.exe"})",
         "error: Invalid command or timeout"},
        {"command_request", R"({"sessionId":"s","command":"ls \u2066-la\u2069 /"})",
         "error: Invalid command or timeout"},
        {"command_request", R"({"sessionId":"s","command":"rm -rf /tmp/x\u200b /"})",
         "error: Invalid command or timeout"},
        {"command_request", R"({"sessionId":"s","command":"ls\u061c\u200e"})",
         "error: Invalid command or timeout"},
        {"command_request", R"({"sessionId":"s","command":"\ufeffreboot"})",
         "error: Invalid command or timeout"},
        // Within the limits, the command is judged after the session.
        {"command_request", R"({"sessionId":"s","command":")" + std::string(8192, 'x') + "\"}",
         "error: Session not found"},
        {"command_request", R"({"sessionId":"s","command":"a\n\tb"})", "error: Session not found"},
        {"command_request",
         R"({"sessionId":"s","command":"echo \u05e9\u05dc\u05d5\u05dd \ud83d\udc4d\ud83c\udffd"})",
         "error: Session not found"},
        {"note_request", note + R"("a\tb","notes":"n"})", "error: Invalid note"},
        {"note_request", note + R"("a\nb","notes":"n"})", "error: Invalid note"},
        {"note_request", note + R"("  ","notes":"n"})", "error: Invalid note"},
        {"note_request", note + R"("Disk","notes":" \n "})", "error: Invalid note"},
        {"note_request", note + quote(std::string(129, 'l')) + R"(,"notes":"n"})", "error: Invalid note"},
        {"note_request", note + R"("Disk","notes":")" + std::string(16385, 'n') + "\"}",
         "error: Invalid note"},
        {"connection_request", R"({"hostId":)" + quote(other) + "}", "error: Host access was not granted"},
        {"connection_request", R"({"hostId":)" + quote(gone) + "}", "error: Host unavailable"},
        {"request_result", R"({"requestId":"nope"})", "error: Request not found in this access session"},
        {"request_cancel", R"({"requestId":"nope"})", "error: Request not found"},
        {"request_cancel", R"({"requestId":"nope","x":1})", "error: unknown field `x`, expected `requestId`"},
    };
    // Some arguments are thousands of characters long, so a failure prints only their first 80.
    for (const auto& c : cases)
        EXPECT_EQ(call(c.tool, c.arguments), c.outcome) << c.tool << " " << c.arguments.substr(0, 80);
    // None of the refusals may leave a job behind; the counts of 1 and 2 below depend on this
    // empty start.
    EXPECT_TRUE(jobs().empty());

    // The longest label and notes are accepted.
    auto reply = call("note_request", note + quote(std::string(128, 'l')) + R"(,"notes":")" +
                                          std::string(16384, 'n') + "\"}");
    // One step inside the limits refused above: 128 against 129 for the label, 16384 against 16385
    // for the notes.
    EXPECT_EQ(jobs().size(), 1u) << reply.substr(0, 200);

    // A note keeps its format characters: the joiners belong to the emoji, and the review shows them.
    const std::string label = "Family \U0001f468\u200d\U0001f469";
    // U+200B and U+202E are both refused in a command above; in a note they have to come back
    // unchanged.
    const std::string notes = "zero\u200bwidth \u202edesrever";
    reply = call("note_request", note + quote(label) + R"(,"notes":)" + quote(notes) + "}");
    // jobs() returns a copy, and `saved` points into it, so the copy needs a name that lives as
    // long as the pointer is used.
    const auto queued = jobs();
    ASSERT_EQ(queued.size(), 2u) << reply.substr(0, 200);
    const auto* saved = queued.back().action.save_note();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->label, label);
    EXPECT_EQ(saved->notes, notes);
}

TEST_F(McpRequestTools, ARequestIsQueuedPendingSavedAndFollowedUp) {
    const std::string web = add(host("web", std::nullopt, "deploy"));
    // This host has no username, so the address in its request has nothing before the "@".
    const std::string inherits = add(host("db", 2222, ""));
    grant({web, inherits});

    auto reply = json::parse(connect(web));
    EXPECT_EQ(reply["nextAction"],
              "Review this request in the SSH app, then poll request_result. The agent cannot approve it.");
    const auto& request = reply["request"];
    EXPECT_EQ(request["state"], "pending");
    EXPECT_EQ(request["hostId"], web);
    EXPECT_EQ(request["hostLabel"], "web");
    // The host was saved without a port; the address shown for review spells out 22.
    EXPECT_EQ(request["address"], "deploy@10.0.0.7:22");
    EXPECT_EQ(request["action"], json::parse(R"({"kind":"connect","hostId":)" + quote(web) + "}"));
    // The result, session and error are sent as null while the request is pending, not left out.
    EXPECT_TRUE(request["result"].is_null());
    EXPECT_TRUE(request["sessionId"].is_null());
    EXPECT_TRUE(request["error"].is_null());
    const std::string id = request["id"].get<std::string>();
    EXPECT_EQ(json::parse(connect(inherits))["request"]["address"], "@10.0.0.7:2222");

    // Saved, as pending, before the client hears of it.
    auto saved = json::parse(vault.run(vault.application().bridge().with_open_vault(
        [](tolvane::app::Unlocked& open) { return std::string(open.data().agent_history.view()); })));
    // Both requests are in the saved history, oldest first.
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["id"], id);
    EXPECT_EQ(saved[0]["state"], "pending");

    auto result = json::parse(call("request_result", R"({"requestId":)" + quote(id) + "}"))["request"];
    EXPECT_EQ(result["state"], "pending");
    EXPECT_EQ(result["origin"], "agent");
    EXPECT_EQ(result["historical"], false);

    const std::string cancelled =
        R"({"cancelled":true,"remoteCompletion":"Cancellation does not prove that a remote process stopped."})";
    EXPECT_EQ(call("request_cancel", R"({"requestId":)" + quote(id) + "}"), cancelled);
    EXPECT_EQ(jobs()[0].state, "cancelled");
    // The state alone is not enough: the job's token has to be cancelled too, since that is what
    // work under way can watch.
    EXPECT_TRUE(jobs()[0].cancel.is_cancelled());
    // A finished request replies the same and stays as it was.
    EXPECT_EQ(call("request_cancel", R"({"requestId":)" + quote(id) + "}"), cancelled);
    EXPECT_EQ(jobs()[0].state, "cancelled");

    // The user's own runs are not the agent's to see or cancel.
    auto user_run = job(web, "running", agents::Origin::User);
    // Passes a copy, because the job's id is still needed for the calls below.
    add(user_run);
    EXPECT_EQ(call("request_result", R"({"requestId":)" + quote(user_run.id) + "}"),
              "error: Request not found in this access session");
    // The refusal is worded as for an unknown id, so the agent does not learn that the user's run
    // exists.
    EXPECT_EQ(call("request_cancel", R"({"requestId":)" + quote(user_run.id) + "}"),
              "error: Request not found");

    // A request's token is a child of the access's: ending access withdraws it.
    auto pending = json::parse(connect(web))["request"]["id"].get<std::string>();
    vault.run(agent()->stop());
    for (const auto& j : jobs()) {
        // Picked out by id because the list also holds the earlier requests and the user's run.
        if (j.id == pending) {
            EXPECT_EQ(j.state, "cancelled");
        }
    }
    EXPECT_EQ(connect(web), "error: Agent access is disabled");
}

TEST_F(McpRequestTools, PendingAndListLimitsHold) {
    const std::string web = add(host("web", 22, "deploy"));
    grant({web});
    // Nineteen jobs put in directly leave room for exactly one request before the limit of 20.
    for (int i = 0; i < 19; ++i)
        add(job(web, "pending"));
    EXPECT_NE(connect(web).rfind("{", 0), std::string::npos); // the 20th is queued
    EXPECT_EQ(connect(web), "error: Review pending requests before adding more");
    // Pending jobs of any origin count.
    EXPECT_EQ(jobs().size(), 20u);
}

// Requests arriving together (the endpoint serves several connections at once) must not all pass the
// pending check before any of them is added.
TEST_F(McpRequestTools, RequestsArrivingTogetherStillStopAtTwentyPending) {
    const std::string web = add(host("web", 22, "deploy"));
    grant({web});
    const std::string arguments = R"({"hostId":)" + quote(web) + "}";
    std::vector<std::future<json::Value>> calls;
    // All 30 calls are started before any result is awaited, so they can overlap; waiting inside
    // this loop would run them one by one and prove nothing about the race.
    for (int i = 0; i < 30; ++i)
        calls.push_back(
            boost::asio::co_spawn(vault.application().runtime().executor(),
                                  mcp::call_tool(agent(), "connection_request",
                                                 json::parse(arguments, {json::Duplicates::LastWins})),
                                  boost::asio::use_future));
    std::size_t queued = 0, refused = 0;
    for (auto& call : calls) {
        try {
            // get() rethrows what the call threw. Only the app's own error counts as a refusal;
            // any other exception fails the test.
            call.get();
            ++queued;
        } catch (const tolvane::Error& e) {
            EXPECT_EQ(e.sentence(), "Review pending requests before adding more");
            ++refused;
        }
    }
    // 30 calls against a limit of 20 leave 10 refused, whichever of them came first.
    EXPECT_EQ(queued, 20u);
    EXPECT_EQ(refused, 10u);
    // The list is counted as well as the replies, so a call that reported success without adding
    // its job would show.
    std::size_t pending = 0;
    for (const auto& j : jobs())
        pending += j.state == "pending";
    EXPECT_EQ(pending, 20u);
}

TEST_F(McpRequestTools, AFullListMakesRoomOnlyByDroppingTheOldestFinishedJob) {
    const std::string web = add(host("web", 22, "deploy"));
    grant({web});
    // The oldest job is still running, so dropping simply the first in the list would be wrong;
    // the one to go is the completed job behind it.
    auto old_running = job(web, "running");
    auto oldest_finished = job(web, "completed");
    auto next_finished = job(web, "denied");
    add(old_running);
    add(oldest_finished);
    add(next_finished);
    // Three jobs are in already, so i runs from 3 to 99 and brings the list to 100. Multiples of
    // 10 are running and the rest failed; none is pending, which keeps the pending limit out of
    // this test.
    for (std::size_t i = 3; i < agents::kMaxJobsInMemory; ++i)
        add(job(web, i % 10 ? "failed" : "running"));
    ASSERT_EQ(jobs().size(), 100u);
    auto reply = connect(web);
    ASSERT_EQ(reply.rfind("{", 0), 0u) << reply;
    auto list = jobs();
    EXPECT_EQ(list.size(), 100u);
    // The running job keeps its place, the completed one is gone, and the denied one has moved up
    // from index 2 to 1. With the new request at the end the list is back at 100.
    EXPECT_EQ(list[0].id, old_running.id);
    EXPECT_EQ(list[1].id, next_finished.id);
    EXPECT_EQ(list.back().state, "pending");

    // Every job active: refused, and nothing dropped.
    vault.run([](std::shared_ptr<agents::Agent> agent) -> Awaitable<void> {
        // The agent comes in as a parameter, not a capture, so the coroutine's own frame keeps it
        // alive while the change is awaited.
        co_await AgentProbe::jobs(*agent).with([](std::vector<agents::Job>& l) {
            for (auto& j : l)
                j.state = "running";
        });
    }(agent()));
    // The jobs are running, not pending, so it is the list's limit that refuses here and not the
    // one for pending requests.
    EXPECT_EQ(connect(web), "error: Agent activity limit reached");
    EXPECT_EQ(jobs().size(), 100u);
}

// The tool call fetches the grant once and hands it down; the request waits for the change lock after that.
// Whatever ended the grant meanwhile, the request is refused as the access checks refuse, and nothing is
// queued. The grant here is fetched before the change, which is what a wait for the lock allows.
TEST_F(McpRequestTools, ARequestWhoseGrantEndedBeforeItHeldTheChangeLockIsRefused) {
    const std::string web = add(host("web", std::nullopt, "deploy"));
    const auto stop = [&] {
        vault.run(agent()->stop());
    };
    // The new access names the same host, yet the old grant must not carry over: a request is tied
    // to the access it was fetched from.
    const auto replace = [&] {
        stop();
        grant({web});
    };
    const auto cancel = [&] { // a vault lock cancels the access before it ends it
        vault.run(AgentProbe::access(*agent()).with(
            [](std::optional<agents::Access>& slot) { slot->cancel.cancel(); }));
    };
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, "queued"},
        {"stopped", stop, "Agent access is disabled"},
        {"replaced by a new access", replace, "Agent access expired; unlock and reconnect it in the app"},
        {"cancelled by a lock", cancel, "Agent access expired; unlock and reconnect it in the app"},
    };
    for (const auto& c : cases) {
        // Every round ends with stop(), so each one needs a new access to start from.
        grant({web});
        // Fetched before `meanwhile` runs, so the request below holds a grant that may have ended
        // since.
        const agents::AccessGrant granted = vault.run(agent()->access());
        c.meanwhile();
        std::string outcome = "queued";
        try {
            // Calls the agent directly with the held grant; going through the tool would fetch a
            // new one and miss the case.
            vault.run(agent()->request(granted, agents::Action{agents::Action::Connect{web}}));
        } catch (const tolvane::Error& e) {
            outcome = e.sentence();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        const auto list = jobs();
        // The list carries over between rounds. The job queued in the "nothing" round is withdrawn
        // by that round's stop(), so it no longer counts and the later rounds expect 0.
        const auto pending = std::count_if(list.begin(), list.end(), [](const agents::Job& j) {
            return j.state == agents::states::kPending && !j.cancel.is_cancelled();
        });
        EXPECT_EQ(pending, std::string_view(c.outcome) == "queued" ? 1 : 0) << c.name;
        // Ends what is left of the access, including the cancelled one still in its slot, and
        // withdraws the round's request.
        stop();
    }
}
