// The connection manager against the real OpenSSH fixture, through the command table: host-key questions
// and answers, the vault's trust list, terminal polling and its limits, locks, and openings that outlive
// their slot.

#include "connections_support.hpp"
#include "tolvane/app/vault/unlocked.hpp"
#include "tolvane/common/async/oneshot.hpp"

#include <algorithm>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>

namespace tolvane::app::test {
namespace {

namespace records = vault::records;
using Clock = std::chrono::steady_clock;

// The fixture gives the port as text; stoul throws when it doesn't start with a number, so a bad
// setting ends the test instead of yielding port 0. The cast narrows without a check: 65558 would
// become 22.
std::uint16_t fixture_port() {
    return static_cast<std::uint16_t>(std::stoul(fixture("SSHD_PORT")));
}

records::Trust trust(std::string_view address, std::uint16_t port, std::string_view algorithm,
                     std::string_view fingerprint) {
    records::Trust t;
    t.address = records::Text(address);
    t.port = port;
    t.algorithm = records::Text(algorithm);
    t.fingerprint = records::Text(fingerprint);
    return t;
}

// Writes records straight into the open vault, past the host-key question, so a test can start
// from a list that no answer would have produced, such as a stale fingerprint. New records go
// behind those already there, in the order given, and the call waits for the saving to finish
// before it returns.
void plant_trusts(OpenVault& vault, std::vector<records::Trust> trusts) {
    // The lambda owns a copy of the list and moves the records out of it, which is why it is
    // mutable. It is good for one run: a second would append moved-from records.
    auto edit = [trusts](records::VaultData& data) mutable {
        for (auto& t : trusts)
            data.trusts.push_back(std::move(t));
    };
    auto saving = vault.application().bridge().mutate(std::move(edit));
    vault.run(std::move(saving));
}

// "ADDRESS PORT ALGORITHM FINGERPRINT" of every trust record, in vault order.
std::vector<std::string> trusts_of(OpenVault& vault) {
    // The fields are copied into strings inside the job, so the result holds no view into the
    // vault's data once the job is over.
    auto job = [](Unlocked& open) {
        std::vector<std::string> out;
        for (const auto& t : open.data().trusts)
            out.push_back(std::string(t.address.view()) + " " + std::to_string(t.port) + " " +
                          std::string(t.algorithm.view()) + " " + std::string(t.fingerprint.view()));
        return out;
    };
    auto reading = vault.application().bridge().with_open_vault(std::move(job));
    return vault.run(std::move(reading));
}

// Joins the output events of one poll and passes over other kinds. Bytes travel as numbers, so
// [52,50,13,10] comes back as "42\r\n".
std::string text_of(const json::Value& events) {
    std::string out;
    for (const auto& e : events)
        if (e["kind"] == "output")
            for (const auto& b : e["bytes"])
                out.push_back(static_cast<char>(b.get<int>()));
    return out;
}

// Writes the text as a JSON array of byte values: "hi" becomes [104,105] and an empty text [].
// Going through unsigned char keeps bytes above 127 positive where char is signed.
std::string bytes_args(const std::string& id, std::string_view text) {
    std::string out = R"({"id":)" + quote(id) + R"(,"bytes":[)";
    for (std::size_t i = 0; i < text.size(); ++i)
        out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(text[i]));
    return out + "]}";
}

class IntegrationConnections : public ::testing::Test {
protected:
    void SetUp() override { TOLVANE_REQUIRE_SSHD(); }

    // A connected tab to the fixture (its key trusted once, without remembering it).
    std::string connected(OpenVault& vault) {
        // Works only while the vault does not already trust the fixture's key, since a trusted key
        // connects without the question awaited here. The answer is not remembered, so a test can
        // call this repeatedly on the same vault.
        std::string id = vault.quick_to_fixture();
        auto row = vault.wait_status(id, "hostKey");
        // The flags are allow, remember and replace. With replace set, the answer is also accepted
        // when another key is on record for the fixture, where a plain allow would be refused.
        EXPECT_EQ(vault.decide(id, row["prompt"]["fingerprint"].get<std::string>(), true, false, true), "ok");
        vault.wait_status(id, "connected");
        return id;
    }

    // Text is gathered across polls, so a needle split between two events is still found. Polling
    // takes the output away: whatever arrived behind the needle in the same poll is in the
    // returned text and will not be seen by a later read. After 20 seconds a missing needle is
    // recorded as a failure, but the caller goes on.
    std::string read_until(OpenVault& vault, const std::string& id, std::string_view needle) {
        std::string seen;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && seen.find(needle) == std::string::npos)
            seen += text_of(json::parse(vault.harness.ok("session_events", id_args(id))));
        EXPECT_NE(seen.find(needle), std::string::npos) << seen;
        return seen;
    }
};

TEST_F(IntegrationConnections, DecideErrorsInOrder) {
    OpenVault vault;
    const std::string fp = fixture("SSHD_HOST_FP_ED25519");
    // A known key of another algorithm makes the presented one a changed key.
    plant_trusts(vault, {trust("127.0.0.1", fixture_port(), "ecdsa-sha2-nistp256", "SHA256:elsewhere")});
    std::string id = vault.quick_to_fixture();
    auto row = vault.wait_status(id, "hostKey");
    EXPECT_EQ(json::dump(row["prompt"]),
              json::dump(json::parse(R"({"algorithm":"ssh-ed25519","fingerprint":)" + quote(fp) +
                                     R"(,"previous":["ecdsa-sha2-nistp256 SHA256:elsewhere"]})")));
    // The rows share one question, so their order matters. The first four are refused and leave it
    // open, the fifth answers it with a denial, and the sixth finds nothing left to answer. Moving
    // the denial up would turn the rows for the same tab behind it into "No host-key decision
    // pending".
    struct Case {
        std::string id, fingerprint;
        bool allow, remember, replace;
        std::string expected;
    } cases[] = {
        {"00000000000000000000000000000000", fp, true, false, true, "Session not found"},
        {id, "SHA256:other", true, false, true, "Host-key prompt changed"},
        {id, fp, true, true, false, "Explicitly approve the changed host key"},
        {id, fp, true, false, false, "Explicitly approve the changed host key"}, // still open
        {id, fp, false, true, false, "ok"},                                      // deny: never saved
        {id, fp, true, false, true, "No host-key decision pending"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vault.decide(c.id, c.fingerprint, c.allow, c.remember, c.replace), c.expected)
            << c.fingerprint << " allow=" << c.allow << " replace=" << c.replace;
    // The one record left is the planted one: the denial was sent with remember set and still
    // added nothing.
    row = vault.wait_status(id, "failed");
    EXPECT_TRUE(row["prompt"].is_null());
    EXPECT_EQ(trusts_of(vault).size(), 1u);
}

// Remembering replaces only the record of the same address, port and algorithm and appends the new one at
// the end; other ports, other letter case and other algorithms are other records.
TEST_F(IntegrationConnections, RememberReplacesTheSameAlgorithmAndAppends) {
    OpenVault vault;
    const std::uint16_t port = fixture_port();
    const std::string fp = fixture("SSHD_HOST_FP_ED25519");
    // A neighbouring port that stays in range: 2222 gives 2223, while 65535 gives 1 because adding
    // one would leave the 16-bit range.
    const std::string other_port = std::to_string(port == 65535 ? 1 : port + 1);
    plant_trusts(vault,
                 {trust("127.0.0.1", port, "ssh-ed25519", "SHA256:stale"),
                  trust("127.0.0.1", port, "ecdsa-sha2-nistp256", "SHA256:kept"),
                  trust("127.0.0.1", static_cast<std::uint16_t>(std::stoul(other_port)), "ssh-ed25519", fp),
                  trust("LOCALHOST", port, "ssh-ed25519", fp)});
    std::string id = vault.quick_to_fixture();
    auto row = vault.wait_status(id, "hostKey");
    // Only records with the same address and port count as previous keys, in vault order. The
    // records for the other port and for LOCALHOST hold the right fingerprint, yet they neither
    // appear here nor spare the user the question.
    EXPECT_EQ(json::dump(row["prompt"]["previous"]),
              R"(["ssh-ed25519 SHA256:stale","ecdsa-sha2-nistp256 SHA256:kept"])");
    EXPECT_EQ(vault.decide(id, fp, true, true, true), "ok");
    vault.wait_status(id, "connected");
    const std::string p = std::to_string(port);
    EXPECT_EQ(trusts_of(vault),
              (std::vector<std::string>{"127.0.0.1 " + p + " ecdsa-sha2-nistp256 SHA256:kept",
                                        "127.0.0.1 " + other_port + " ssh-ed25519 " + fp,
                                        "LOCALHOST " + p + " ssh-ed25519 " + fp,
                                        "127.0.0.1 " + p + " ssh-ed25519 " + fp}));

    // Trusted now: the next tab connects without a question; allowing without remembering asks again.
    std::string again = vault.quick_to_fixture();
    EXPECT_EQ(vault.wait_status(again, "connected")["prompt"], nullptr);
}

// A saved host connects with its own identity; a credential given with the call is used instead of it.
TEST_F(IntegrationConnections, SavedHostUsesItsIdentityUnlessACredentialIsGiven) {
    OpenVault vault;
    // The empty id and version 0 go with a new host, and the credential is saved in the same call.
    // Its password is wrong on purpose: a rejected login is then the sign that the saved identity
    // was really used.
    auto snapshot = json::parse(vault.harness.ok(
        "vault_save_host", R"({"host":{"id":"","version":0,"label":"fixture","address":"127.0.0.1","port":)" +
                               std::to_string(fixture_port()) + R"(,"username":)" +
                               quote(fixture("SSHD_USER")) +
                               R"(,"identityId":null,"groupId":null,"tags":[],"notes":""},"credential":)" +
                               password_credential("not-the-password") + "}"));
    std::string host = snapshot["hosts"][0]["id"].get<std::string>();
    // With the key trusted beforehand no question is asked, so both starts run straight on to
    // authentication, the step under test.
    plant_trusts(vault, {trust("127.0.0.1", fixture_port(), "ssh-ed25519", fixture("SSHD_HOST_FP_ED25519"))});

    std::string saved = json::parse(vault.harness.ok("session_start", R"({"hostId":)" + quote(host) + "}"));
    auto row = vault.wait_status(saved, "failed");
    EXPECT_EQ(row["error"], "SSH authentication rejected");
    EXPECT_EQ(row["label"], "fixture");
    EXPECT_EQ(row["hostId"], host);

    // Same host, right password: reaching "connected" shows that the credential in the call took
    // the place of the saved one, which has just been rejected.
    std::string given = json::parse(
        vault.harness.ok("session_start", R"({"hostId":)" + quote(host) + R"(,"credential":)" +
                                              password_credential(fixture("SSHD_PASSWORD")) + "}"));
    vault.wait_status(given, "connected");
}

TEST_F(IntegrationConnections, AllowWithoutRememberAsksAgainNextTime) {
    OpenVault vault;
    connected(vault);
    EXPECT_TRUE(trusts_of(vault).empty());
    // The first tab is still connected at this point; even so its one-time approval does not carry
    // over to a second tab.
    std::string next = vault.quick_to_fixture();
    vault.wait_status(next, "hostKey");
}

TEST_F(IntegrationConnections, PollWaitsHalfASecondAndTakesAtMostEight) {
    OpenVault vault;
    std::string id = connected(vault);
    read_until(vault, id, "$ ");
    // Drain whatever the prompt still sends, then time one poll that finds nothing.
    for (int i = 0; i < 20; ++i) {
        // Polls that bring output may return early, so they are passed over and the clock starts
        // afresh for the next one. Only a poll answered with "[]" is measured.
        auto start = Clock::now();
        if (vault.harness.ok("session_events", id_args(id)) != "[]")
            continue;
        auto waited = Clock::now() - start;
        // The lower bound leaves 50 ms of slack under the half second for timer differences; the
        // upper one is wide so that a busy machine does not fail the test.
        EXPECT_GE(waited, std::chrono::milliseconds(450));
        EXPECT_LT(waited, std::chrono::seconds(3));
        break;
    }

    // Far more than eight pieces of output, left unread for a while: one poll takes exactly eight.
    vault.harness.ok("session_input", bytes_args(id, "head -c 300000 /dev/zero | tr '\\0' x; echo\n"));
    // The pause lets the output pile up. A poll sent at once could return with the first few
    // pieces, and the count of exactly eight would depend on timing.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto events = json::parse(vault.harness.ok("session_events", id_args(id)));
    ASSERT_EQ(events.size(), 8u);
    // Consecutive numbers show that the limit cuts the batch off without dropping or reordering
    // pieces inside it. Starting at 1 gives each event a predecessor, seven comparisons for eight
    // events.
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ(events[i]["sequence"].get<std::uint64_t>(),
                  events[i - 1]["sequence"].get<std::uint64_t>() + 1);
}

TEST_F(IntegrationConnections, InputAndResizeLimits) {
    OpenVault vault;
    std::string id = connected(vault);
    // The limit is inclusive: 8192 bytes pass and 8193 are refused as a whole. Empty input is
    // accepted too.
    const std::string limit(8192, ' ');
    EXPECT_EQ(vault.harness.ok("session_input", bytes_args(id, limit)), "null");
    EXPECT_EQ(vault.harness.err("session_input", bytes_args(id, limit + " ")),
              "Terminal input exceeds limit");
    EXPECT_EQ(vault.harness.ok("session_input", bytes_args(id, "")), "null");
    // bash's line editor divides by zero when it redraws a line that holds text on a 1x1 terminal: the
    // shell dies of SIGFPE and the session ends without an exit status. So the spaces are cleared and the
    // shell is seen back at an empty prompt before the sizes at the bounds, and a usual size is back
    // before anything more is typed.
    vault.harness.ok("session_input", bytes_args(id, "\x15"
                                                     "echo $((6*7))\n"));
    // The terminal echoes the command as typed, with 6*7 in it, so "42" can only come from the
    // shell having run it. The "\r" is there because the terminal sends a newline as CR LF.
    read_until(vault, id, "42\r\n");

    // Turns success and refusal alike into a string, so one table can hold both kinds of result.
    auto resize = [&](std::uint32_t columns, std::uint32_t rows) {
        auto outcome = vault.harness.call("session_resize", R"({"id":)" + quote(id) + R"(,"columns":)" +
                                                                std::to_string(columns) + R"(,"rows":)" +
                                                                std::to_string(rows) + "}");
        return outcome.ok() ? std::string("ok") : std::string(outcome.text());
    };
    // Both dimensions run from 1 to 1000. The two result columns also fix the order of the checks:
    // 0x24 is called an invalid size even after the session has ended, so the size is judged
    // before the session's state.
    struct Case {
        std::uint32_t columns, rows;
        std::string open, closed;
    } cases[] = {
        {1000, 1000, "ok", "Session is closed"},
        {1, 1, "ok", "Session is closed"},
        {0, 24, "Invalid terminal size", "Invalid terminal size"},
        {80, 0, "Invalid terminal size", "Invalid terminal size"},
        {1001, 24, "Invalid terminal size", "Invalid terminal size"},
        {80, 1001, "Invalid terminal size", "Invalid terminal size"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resize(c.columns, c.rows), c.open) << c.columns << "x" << c.rows;
    EXPECT_EQ(resize(80, 24), "ok");

    vault.harness.ok("session_input", bytes_args(id, "exit 7\n"));
    std::string closed;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // The closed event can come behind the shell's last output, so polling goes on until it turns
    // up or 20 seconds have passed.
    while (Clock::now() < deadline && closed.empty()) {
        for (const auto& e : json::parse(vault.harness.ok("session_events", id_args(id))))
            if (e["kind"] == "closed")
                closed = json::dump(e);
    }
    EXPECT_EQ(closed, R"({"exitStatus":7,"kind":"closed"})");
    for (const auto& c : cases)
        EXPECT_EQ(resize(c.columns, c.rows), c.closed) << c.columns << "x" << c.rows;
    EXPECT_EQ(vault.harness.err("session_input", bytes_args(id, "x")), "Session is closed");
    EXPECT_EQ(vault.harness.err("session_directory", id_args(id)), "Session is closed");
    // The end has already been read once by the loop above, and a further poll reports it again
    // instead of returning an empty list. The key order differs from the earlier check because
    // this is the command's own text, not a parsed and dumped value.
    EXPECT_EQ(vault.harness.ok("session_events", id_args(id)), R"([{"kind":"closed","exitStatus":7}])");
}

TEST_F(IntegrationConnections, LockWhileTheHostKeyQuestionIsOpen) {
    OpenVault vault;
    std::string id = vault.quick_to_fixture();
    auto row = vault.wait_status(id, "hostKey");
    // Kept from before the lock, because the row's prompt is null afterwards and the late answer
    // below needs the right fingerprint. That answer is then refused for want of a question, not
    // for a mismatch.
    std::string fp = row["prompt"]["fingerprint"].get<std::string>();
    vault.harness.ok("vault_lock");
    vault.harness.ok("vault_unlock", unlock_args("correct horse battery", false));
    row = vault.wait_status(id, "failed");
    EXPECT_EQ(row["error"], "Connection canceled");
    EXPECT_TRUE(row["prompt"].is_null());
    EXPECT_EQ(vault.decide(id, fp, true, true, false), "No host-key decision pending");
    EXPECT_EQ(vault.harness.err("session_events", id_args(id)), "Vault was locked");
    EXPECT_TRUE(trusts_of(vault).empty());
}

// A session that ended while the vault was locked is not re-bound by the unlock.
TEST_F(IntegrationConnections, SessionClosedWhileLockedStaysRefused) {
    OpenVault vault;
    std::string kept = connected(vault);
    std::string ended = connected(vault);
    // The session object is fetched before the lock, since commands are refused while the vault is
    // locked. Holding it lets the test end the session directly in that time.
    auto ending = vault.application().connections().get(ended);
    auto session = vault.run(std::move(ending));
    vault.harness.ok("vault_lock");
    EXPECT_EQ(vault.harness.err("session_views"), "Vault is locked");
    vault.run(session->close());
    vault.harness.ok("vault_unlock", unlock_args("correct horse battery", false));
    // The other tab lived through the lock and takes input again after the unlock, so the refusal
    // below is due to the session having ended and not to the lock alone.
    EXPECT_EQ(vault.wait_status(kept, "connected")["error"], nullptr);
    EXPECT_EQ(vault.harness.err("session_events", id_args(ended)), "Vault was locked");
    vault.harness.ok("session_input", bytes_args(kept, "echo $((6*7))\n"));
    read_until(vault, kept, "42\r\n");
}

// Accepts whatever key the server presents, so an opening made with it never stops at a host-key
// question and the test has none to answer.
struct TrustAll : session::TrustProvider {
    Awaitable<bool> verify(session::ServerKey) override { co_return true; }
};

// Shared between the test and the opening coroutine. The mutex guards opened, which one side
// writes and the other polls; release is sent once, by the test, to let the coroutine finish.
struct Gate {
    std::mutex mutex;
    std::shared_ptr<session::Session> opened;
    async::OneShot<bool> release;
};

// Opens with a token of its own (so the slot's cancellation does not stop it), then waits until the test
// has closed the slot before handing the session over.
Awaitable<std::shared_ptr<session::Session>> gated_open(std::shared_ptr<Gate> gate, session::Request request,
                                                        session::Authentication auth) {
    auto opening = session::Session::open_with_cancel(
        std::move(request), std::move(auth), std::make_shared<TrustAll>(), async::CancellationToken());
    auto session = co_await std::move(opening);
    {
        // The inner block frees the mutex before the wait below. Held across that wait, it would
        // block the test's polling, and the test would never get as far as sending the release.
        std::lock_guard lock(gate->mutex);
        gate->opened = session;
    }
    co_await gate->release.wait();
    co_return session;
}

// An opening that completes after its slot was closed must not leave a connection behind.
TEST_F(IntegrationConnections, OpeningThatOutlivesItsSlotIsClosedAtOnce) {
    auto gate = std::make_shared<Gate>();
    ApplicationOptions options;
    // Swaps in an opener that ignores the trust provider and the cancellation token it is handed;
    // the session then depends on neither the user's answer nor the slot.
    options.make_connections = [gate](const Bridge& bridge) {
        Opener opener = [gate](session::Request request, session::Authentication auth,
                               std::shared_ptr<session::TrustProvider>, async::CancellationToken) {
            return gated_open(gate, std::move(request), std::move(auth));
        };
        return std::make_shared<Connections>(bridge, std::move(opener));
    };
    OpenVault vault(std::move(options));
    std::string id = vault.quick_to_fixture();
    std::shared_ptr<session::Session> session;
    // Waits up to about 20 seconds (1000 times 20 ms). The lock is taken after the sleep and
    // covers just the copy, so the coroutine can store its session in between.
    for (int i = 0; i < 1000 && !session; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(gate->mutex);
        session = gate->opened;
    }
    ASSERT_TRUE(session);
    EXPECT_EQ(vault.harness.ok("session_close", id_args(id)), "null");
    // Still open after the slot is gone: this shows that closing the slot did not reach the
    // session, so the close seen after the release must follow from the handing over.
    EXPECT_FALSE(session->is_closed());
    gate->release.send(true);
    for (int i = 0; i < 500 && !session->is_closed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(session->is_closed());
    EXPECT_EQ(vault.harness.ok("session_views"), "[]");
}

// The parent of the session's shell: the OpenSSH process that serves this one connection.
int server_process(const session::Session& session) {
    std::ifstream in("/proc/" + std::to_string(session.shell_pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stat line reads "812 (bash) S 790 ...". The name in parentheses may itself hold spaces
    // or a ")", so the search is for the last one, and +2 skips it and the space. What remains
    // starts with the state, then the parent: here 790.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// A server that stops answering ends the tab as a failure: the terminal says why before its end, and the
// row keeps the reason once the session has closed.
TEST_F(IntegrationConnections, AServerThatStopsAnsweringLeavesItsReasonInTheRow) {
    ApplicationOptions options;
    options.make_connections = [](const Bridge& bridge) {
        Opener opener = [](session::Request request, session::Authentication auth,
                           std::shared_ptr<session::TrustProvider> trust, async::CancellationToken token) {
            session::OpenOptions quick;
            // A short keepalive interval makes the silence show within the test's 30 seconds.
            // Trust and token are passed on unchanged, so the usual host-key question still
            // appears and connected() can answer it.
            quick.config.keepalive_interval = std::chrono::milliseconds(400);
            return session::Session::open_with_cancel(std::move(request), std::move(auth), std::move(trust),
                                                      std::move(token), std::move(quick));
        };
        return std::make_shared<Connections>(bridge, std::move(opener));
    };
    OpenVault vault(std::move(options));
    std::string id = connected(vault);
    auto getting = vault.application().connections().get(id);
    auto session = vault.run(std::move(getting));
    read_until(vault, id, "$");
    ASSERT_GT(session->shell_pid(), 0u);
    const int server = server_process(*session);
    // To kill(), 0 means the caller's own process group, and 1 is the init process. The check
    // keeps the stop signal away from both if the parent could not be determined.
    ASSERT_GT(server, 1);
    ::kill(server, SIGSTOP);
    // Wakes the server however the test is left, including an early return from a failed ASSERT.
    // Being declared last, it is destroyed before the session and the vault, so these are torn
    // down with the server running again.
    struct Resume {
        int pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{server};

    // Events are collected over many polls because the failure and the end may arrive in different
    // ones. The emptiness test must come first, as back() needs an element.
    json::Value events = json::Value::array();
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && (events.empty() || events.back()["kind"] != "closed"))
        for (auto& e : json::parse(vault.harness.ok("session_events", id_args(id))))
            events.push_back(e);
    const std::string no_answer(session::kNoAnswerFromServer);
    // At least two events are needed before the next line indexes size() - 2, which would wrap
    // around on a shorter list.
    ASSERT_GE(events.size(), 2u) << events.dump();
    EXPECT_EQ(events[events.size() - 2],
              json::parse(R"({"kind":"failure","message":")" + no_answer + R"("})"));
    EXPECT_EQ(events.back(), json::parse(R"({"kind":"closed","exitStatus":null})"));
    auto row = vault.wait_status(id, "closed");
    // The reason has to outlast the change to "closed": the row still carries the sentence that
    // the terminal showed just before its end.
    EXPECT_EQ(row["error"], no_answer);
}

} // namespace
} // namespace tolvane::app::test
