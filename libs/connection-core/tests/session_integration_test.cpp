// Sessions against the real OpenSSH server of tests/harness/sshd.
#include "support/harness.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/testing/delay_relay.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <thread>

using namespace tolvane;
using namespace tolvane::connection_core::testing;

namespace {

std::string unique_name(const std::string& prefix) {
    unsigned char b[4];
    fill_random(b);
    return prefix + hex::encode(b);
}

bool connection_established(int local) {
    std::string cmd = "ss -Htn state established '( sport = :" + std::to_string(local) + " )' | grep -q .";
    return std::system(cmd.c_str()) == 0;
}

// Stops the process serving the session and lets it run again when the test is done.
struct Stopped {
    int pid;
    explicit Stopped(int p)
        : pid(p) {
        ::kill(pid, SIGSTOP);
    }
    ~Stopped() { ::kill(pid, SIGCONT); }
};

// Stops the process serving the session: its keepalive must then end it, with no exit status, as a
// failure that says the server stopped answering.
void expect_ends_once_frozen(Runner& runner, Session& session) {
    auto port = local_port(session);
    Stopped stopped(server_process_of(session));
    auto rest = collect_until_closed(runner, session);
    ASSERT_GE(rest.size(), 2u);
    const std::string no_answer(kNoAnswerFromServer);
    EXPECT_EQ(rest[rest.size() - 2], Event::failure(no_answer));
    EXPECT_EQ(rest.back(), Event::closed(std::nullopt));
    EXPECT_TRUE(session.is_closed());
    EXPECT_EQ(session.failure(), no_answer);
    EXPECT_FALSE(connection_established(port));
}

void expect_consecutive_outputs(const std::vector<Event>& events) {
    std::uint64_t expected = 1;
    for (const auto& e : events) {
        if (e.kind == Event::Kind::output) {
            EXPECT_EQ(e.sequence, expected++);
        }
    }
}

} // namespace

class IntegrationSession : public ::testing::Test {
protected:
    void SetUp() override { TOLVANE_REQUIRE_SSHD(); }
    Runner runner;
};

TEST_F(IntegrationSession, PasswordLoginRunsACommandAndReportsItsExitStatus) {
    auto trust = std::make_shared<FixedTrust>(true);
    auto o = open(runner, fixture_request(), password(env("SSHD_PASSWORD")), trust);
    ASSERT_TRUE(o.session) << o.chain;
    send_input(runner, *o.session, "echo $((6*7)); exit 3\n");
    auto events = collect_until_closed(runner, *o.session);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Event::closed(3u));
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const Event& e) { return e.kind == Event::Kind::failure; }),
              0);
    auto output = joined_output(events);
    EXPECT_NE(output.find("42"), std::string::npos) << output;
    EXPECT_EQ(output.find("ssh-client-pid"), std::string::npos) << "the directory marker is stripped";
    EXPECT_EQ(events.front().sequence, 1u);
    expect_consecutive_outputs(events);
    EXPECT_GT(o.session->shell_pid(), 0u);
    EXPECT_TRUE(o.session->is_closed());
    EXPECT_TRUE(o.session->token().is_cancelled());
    auto status =
        runner.run([](std::shared_ptr<Session> s) -> boost::asio::awaitable<std::optional<std::uint32_t>> {
            auto cell = co_await SessionAccess(*s).exit_status().lock();
            co_return *cell;
        }(o.session));
    EXPECT_EQ(status, 3u);
    ASSERT_EQ(trust->seen.size(), 1u);
    EXPECT_EQ(trust->seen[0].algorithm, "ssh-ed25519");
    EXPECT_EQ(trust->seen[0].fingerprint, env("SSHD_HOST_FP_ED25519"));
}

TEST_F(IntegrationSession, KeyLogins) {
    struct Case {
        const char* key;
        std::optional<std::string> passphrase;
        const char* logged_type;
    };
    const Case cases[] = {
        {"SSHD_KEY_ED25519", std::nullopt, "ED25519"},
        {"SSHD_KEY_ED25519", "ignored for an unencrypted key", "ED25519"},
        {"SSHD_KEY_ECDSA", std::nullopt, "ECDSA"},
        {"SSHD_KEY_RSA", std::nullopt, "RSA"},
        {"SSHD_KEY_LOCKED", env("SSHD_KEY_PASSPHRASE"), "ED25519"},
    };
    for (const auto& c : cases) {
        auto o = open(runner, fixture_request(), key_file(env(c.key), c.passphrase),
                      std::make_shared<FixedTrust>(true));
        ASSERT_TRUE(o.session) << c.key << ": " << o.chain;
        auto port = local_port(*o.session);
        send_input(runner, *o.session, "exit 0\n");
        auto events = collect_until_closed(runner, *o.session);
        EXPECT_EQ(events.back(), Event::closed(0u)) << c.key;
        EXPECT_TRUE(log_has(env("SSHD_LOG"),
                            {"Accepted publickey", "port " + std::to_string(port) + " ", c.logged_type}))
            << c.key;
    }
}

TEST_F(IntegrationSession, RsaKeySignsWithSha512) {
    auto o =
        open(runner, fixture_request(), key_file(env("SSHD_KEY_RSA")), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    // The server named rsa-sha2-512 in server-sig-algs, so that is the signature it gets.
    EXPECT_TRUE(log_has(env("SSHD_LOG"), {"userauth_pubkey", "rsa-sha2-512"}));
    runner.run(o.session->close());
}

TEST_F(IntegrationSession, CredentialErrors) {
    struct Case {
        const char* name;
        Authentication auth;
        const char* sentence;
        const char* cause;
    };
    Case cases[] = {
        {"wrong password", password("not the password"), "SSH authentication rejected",
         "SSH authentication rejected"},
        {"PEM key", key_file(env("SSHD_KEY_PEM")), "Import an OpenSSH-format private key",
         "Not an OpenSSH private key"},
        {"missing passphrase", key_file(env("SSHD_KEY_LOCKED")), "Unable to unlock the SSH private key",
         "SSH key passphrase required"},
        {"wrong passphrase", key_file(env("SSHD_KEY_LOCKED"), "wrong"),
         "Unable to unlock the SSH private key", "Wrong passphrase or unreadable SSH private key"},
    };
    for (auto& c : cases) {
        auto token = async::CancellationToken();
        auto o =
            open(runner, fixture_request(), std::move(c.auth), std::make_shared<FixedTrust>(true), token);
        EXPECT_FALSE(o.session) << c.name;
        EXPECT_EQ(o.error, c.sentence) << c.name;
        EXPECT_NE(o.chain.find(c.cause), std::string::npos) << c.name << ": " << o.chain;
        EXPECT_TRUE(token.is_cancelled()) << c.name << ": a failed opening cancels its token";
    }
}

TEST_F(IntegrationSession, WrongPasswordDisconnectsWithAuthenticationFailed) {
    // An unknown user name marks this connection's lines in the shared log.
    auto request = fixture_request();
    request.username = unique_name("tolvane-wrong-");
    auto o = open(runner, request, password("nope"), std::make_shared<FixedTrust>(true));
    EXPECT_EQ(o.error, "SSH authentication rejected");
    std::ifstream log(env("SSHD_LOG"));
    std::string line, port;
    ASSERT_TRUE(log_has(env("SSHD_LOG"), {"Failed password for invalid user " + request.username}));
    while (std::getline(log, line)) {
        auto at = line.find("Failed password for invalid user " + request.username + " from 127.0.0.1 port ");
        if (at != std::string::npos) {
            std::istringstream rest(line.substr(line.find(" port ", at) + 6));
            rest >> port;
        }
    }
    ASSERT_FALSE(port.empty());
    EXPECT_TRUE(log_has(env("SSHD_LOG"),
                        {"Received disconnect from 127.0.0.1 port " + port + ":11: authentication failed"}));
}

TEST_F(IntegrationSession, OffersTheConfiguredAlgorithmsInOrder) {
    auto o =
        open(runner, fixture_request(), password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    runner.run(o.session->close());
    const auto& config = client_config();
    auto kex =
        join_names(offered_key_exchange(config.key_exchange)) + ",ext-info-c,kex-strict-c-v00@openssh.com";
    std::map<std::string, std::string> expected = {
        {"KEX algorithms", kex},
        {"host key algorithms", join_names(config.host_keys)},
        {"ciphers ctos", join_names(config.ciphers)},
        {"ciphers stoc", join_names(config.ciphers)},
        {"MACs ctos", join_names(config.macs)},
        {"MACs stoc", join_names(config.macs)},
        {"compression ctos", "none"},
        {"compression stoc", "none"},
    };
    // Concurrent connections interleave their lines, so each list is looked up as a whole line; no other
    // client of the fixture proposes these lists in this order.
    for (const auto& [name, list] : expected)
        EXPECT_TRUE(log_has(env("SSHD_LOG"), {"debug2: " + name + ": " + list + " [preauth]"}))
            << name << ": " << list;
    EXPECT_TRUE(log_has(env("SSHD_LOG"), {"peer client KEXINIT proposal"}));
}

TEST_F(IntegrationSession, RsaOnlyServerPresentsSshRsa) {
    auto trust = std::make_shared<FixedTrust>(true);
    auto o = open(runner, fixture_request("SSHD_RSA_PORT"), password(env("SSHD_PASSWORD")), trust);
    ASSERT_TRUE(o.session) << o.chain;
    runner.run(o.session->close());
    ASSERT_EQ(trust->seen.size(), 1u);
    EXPECT_EQ(trust->seen[0].algorithm, "ssh-rsa");
    EXPECT_EQ(trust->seen[0].fingerprint, env("SSHD_HOST_FP_RSA"));
}

TEST_F(IntegrationSession, RejectedHostKeyEndsBeforeAnyAuthentication) {
    auto request = fixture_request();
    request.username = unique_name("tolvane-reject-");
    auto token = async::CancellationToken();
    auto o = open(runner, request, password("never sent"), std::make_shared<FixedTrust>(false), token);
    EXPECT_FALSE(o.session);
    EXPECT_EQ(o.error, "Server host key was not accepted");
    EXPECT_TRUE(token.is_cancelled());
    // sshd names the user at the first authentication request; there must be none.
    EXPECT_FALSE(log_has(env("SSHD_LOG"), {request.username}, 2));
}

TEST_F(IntegrationSession, CancelWhileTheProviderWaitsClosesTheSocket) {
    // One full session first, so that lazily opened descriptors (random source, resolver) are counted.
    auto warm =
        open(runner, fixture_request(), password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(warm.session) << warm.chain;
    runner.run(warm.session->close());
    collect_until_closed(runner, *warm.session);
    std::weak_ptr<Session> gone = warm.session;
    warm.session.reset();
    // The terminal task lets go of the session (and its socket guard) just after its last event.
    for (int i = 0; i < 500 && !gone.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(gone.expired());
    auto before = open_descriptors();

    auto trust = std::make_shared<SilentTrust>();
    auto token = async::CancellationToken();
    std::thread canceller([&] {
        while (!trust->asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        token.cancel();
    });
    auto o = open(runner, fixture_request(), password(env("SSHD_PASSWORD")), trust, token);
    canceller.join();
    EXPECT_FALSE(o.session);
    EXPECT_EQ(o.error, "Connection canceled");
    EXPECT_EQ(open_descriptors(), before) << "the connection's socket is closed";
}

TEST_F(IntegrationSession, ExitSignalGivesNoExitStatus) {
    auto o =
        open(runner, fixture_request(), password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    send_input(runner, *o.session, "kill -KILL $$\n");
    auto events = collect_until_closed(runner, *o.session);
    EXPECT_EQ(events.back(), Event::closed(std::nullopt));
}

TEST_F(IntegrationSession, ResizeReachesThePseudoTerminal) {
    auto request = fixture_request();
    request.columns = 100;
    request.rows = 40;
    auto o = open(runner, request, password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    send_input(runner, *o.session, "stty size\n");
    EXPECT_NE(read_until(runner, *o.session, "40 100").find("40 100"), std::string::npos);
    Command resize = ResizeCommand{1000, 1000};
    runner.run(SessionAccess(*o.session).commands().push(std::move(resize)));
    send_input(runner, *o.session, "stty size; exit\n");
    auto events = collect_until_closed(runner, *o.session);
    EXPECT_NE(joined_output(events).find("1000 1000"), std::string::npos);
    EXPECT_EQ(events.back(), Event::closed(0u));
}

// 64 KiB of combining accents on one letter reach the page as the letter and 16 accents, in whatever pieces
// the server sends them; accents each on a letter of their own all arrive.
TEST_F(IntegrationSession, ALongRunOfCombiningMarksArrivesCutTo16) {
    auto o =
        open(runner, fixture_request(), password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    send_input(
        runner, *o.session,
        "m=$(printf '\\314\\201'); for i in $(seq 15); do m=$m$m; done; printf 'x%s<' \"$m\";"
        " e=$(printf 'e\\314\\201'); for i in $(seq 10); do e=$e$e; done; printf '%s>' \"$e\"; exit\n");
    auto events = collect_until_closed(runner, *o.session);
    auto output = joined_output(events);
    auto start = output.rfind("x\xcc\x81");
    ASSERT_NE(start, std::string::npos);
    std::string accents;
    for (int i = 0; i < 16; ++i)
        accents += "\xcc\x81";
    std::string spread;
    for (int i = 0; i < 1024; ++i)
        spread += "e\xcc\x81";
    EXPECT_EQ(output.substr(start, output.find('>', start) + 1 - start), "x" + accents + "<" + spread + ">");
}

TEST_F(IntegrationSession, CloseOnAStoppedServerEndsEverything) {
    auto o =
        open(runner, fixture_request(), password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    std::vector<Event> events;
    send_input(runner, *o.session, "echo rea\"\"dy\n"); // the echoed line does not match
    read_until(runner, *o.session, "ready\r\n", &events);
    ASSERT_GT(o.session->shell_pid(), 0u);
    auto port = local_port(*o.session);
    ASSERT_TRUE(connection_established(port));
    {
        Stopped stopped(server_process_of(*o.session));
        auto started = std::chrono::steady_clock::now();
        runner.run(o.session->close());
        auto took = std::chrono::steady_clock::now() - started;
        RecordProperty("close_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        auto rest = collect_until_closed(runner, *o.session);
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.back().kind, Event::Kind::closed);
        EXPECT_TRUE(o.session->is_closed());
        // Closed by the user before the keepalive gave up: an end, not a failure.
        EXPECT_EQ(o.session->failure(), std::nullopt);
        EXPECT_FALSE(connection_established(port));
        // A second close finds nothing left to release.
        runner.run(o.session->close());
    }
}

TEST_F(IntegrationSession, KeepaliveEndsAConnectionWhoseServerStopped) {
    OpenOptions options;
    // Three probes of 400 ms may go unanswered: a live server on a loaded machine answers well within
    // that, so only the frozen one below is ended.
    options.config.keepalive_interval = std::chrono::milliseconds(400);
    options.config.keepalive_max_unanswered = 3;
    auto o = open(runner, fixture_request(), password(env("SSHD_PASSWORD")),
                  std::make_shared<FixedTrust>(true), {}, std::move(options));
    ASSERT_TRUE(o.session) << o.chain;
    std::vector<Event> events;
    send_input(runner, *o.session, "echo rea\"\"dy\n"); // the echoed line does not match
    read_until(runner, *o.session, "ready\r\n", &events);
    // Idle intervals on a live server are answered and change nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_FALSE(o.session->is_closed());
    expect_ends_once_frozen(runner, *o.session);
}

// With an unanswered count that never runs out, the inactivity limit alone ends a frozen server's
// connection, and output that keeps coming holds it open.
TEST_F(IntegrationSession, InactivityEndsAFrozenServerWhateverProbesGoOut) {
    OpenOptions options;
    options.config.keepalive_interval = std::chrono::milliseconds(500);
    options.config.keepalive_max_unanswered = 1'000'000;
    options.config.inactivity_limit = std::chrono::seconds(3);
    auto o = open(runner, fixture_request(), password(env("SSHD_PASSWORD")),
                  std::make_shared<FixedTrust>(true), {}, std::move(options));
    ASSERT_TRUE(o.session) << o.chain;
    send_input(runner, *o.session, "while :; do echo t\"\"ick; sleep 0.05; done\n");
    std::string seen;
    std::size_t ticks = 0;
    while (ticks < 100) {
        seen += read_until(runner, *o.session, "tick\r\n");
        ASSERT_FALSE(o.session->is_closed()) << "ended while output flowed";
        for (auto at = seen.find("tick\r\n"); at != std::string::npos; at = seen.find("tick\r\n")) {
            ++ticks;
            seen.erase(0, at + 6);
        }
    }
    expect_ends_once_frozen(runner, *o.session);
}

namespace {

std::shared_ptr<Client> client_of(Runner& runner, Session& session) {
    return runner.run([](Session& s) -> boost::asio::awaitable<std::shared_ptr<Client>> {
        auto handle = co_await SessionAccess(s).client_handle().lock();
        co_return *handle;
    }(session));
}

std::uint64_t received_bytes(Runner& runner, Session& session) {
    auto client = client_of(runner, session);
    if (!client)
        return 0;
    return runner.run(client->run([](std::shared_ptr<Client> c) -> boost::asio::awaitable<std::uint64_t> {
        co_return c->bytes_received();
    }(client)));
}

// What the connection has received once it has stayed the same for three polls 200 ms apart, within
// `polls` polls; nullopt when the server never stopped sending.
std::optional<std::uint64_t> received_once_settled(Runner& runner, Session& session, int polls) {
    auto held = received_bytes(runner, session);
    int unchanged = 0;
    for (int i = 0; i < polls && unchanged < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto now = received_bytes(runner, session);
        unchanged = now == held ? unchanged + 1 : 0;
        held = now;
    }
    if (unchanged < 3)
        return std::nullopt;
    return held;
}

// Takes whatever output events are queued; their bytes.
std::size_t take_output(Session& session) {
    std::size_t bytes = 0;
    while (auto e = SessionAccess(session).events().try_pop())
        bytes += e->bytes.size();
    return bytes;
}

} // namespace

TEST_F(IntegrationSession, AFloodReadSlowlyWaitsOnTheServerInsteadOfPilingUpHere) {
    auto o =
        open(runner, fixture_request(), password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    send_input(runner, *o.session, "stty -echo; head -c 1073741824 /dev/zero; exit\n");
    // The terminal's channel keeps a 256 KiB window, and what libssh holds unread counts against it; on our
    // side wait at most its 16 KiB inbox, a read and the event queue (64 KiB). So what has arrived and is not
    // yet read stays under about 360 KiB plus the packets' own bytes; libssh's default window of 2 MiB, or
    // one re-opened without regard to what libssh holds, would let far more wait here.
    constexpr std::uint64_t kBound = 450000;
    std::uint64_t consumed = 0, worst = 0;
    for (int round = 0; round < 40; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        consumed += take_output(*o.session);
        auto received = received_bytes(runner, *o.session);
        worst = std::max(worst, received > consumed ? received - consumed : 0);
    }
    EXPECT_GT(consumed, 1u << 20) << "the flood ran";
    EXPECT_LT(worst, kBound) << "bytes received but not yet read";
    // Nobody reads: once the window is used up the server sends nothing more (on a busy machine the last
    // window may take a while to arrive).
    auto settled = received_once_settled(runner, *o.session, 50);
    ASSERT_TRUE(settled) << "the server kept sending to a reader that reads nothing";
    auto held = *settled;
    EXPECT_LT(held - consumed, kBound);
    runner.run(o.session->close());
    // The terminal's last events wait for room; reading them lets its task end before the test does.
    auto rest = collect_until_closed(runner, *o.session);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back().kind, Event::Kind::closed);
}

// Over a long round trip the terminal's small window would hold a page that draws fast below its rate, so
// the window follows the rate the page says it draws at; a page that says nothing keeps the small one.
TEST_F(IntegrationSession, TheTerminalWindowWidensForAPageThatDrawsFastOverALongRoundTrip) {
    tolvane::testing::DelayRelay relay(static_cast<std::uint16_t>(std::stoul(env("SSHD_PORT"))),
                                       std::chrono::milliseconds(25));
    struct Case {
        std::optional<std::uint32_t> drawing_rate;
        std::uint64_t least, most; // of the bytes received while nobody reads
    };
    // 40 MB/s over a round trip of 50 ms or more asks for more than the 2 MiB the window may reach.
    for (auto c : {Case{std::nullopt, 0, 450'000}, Case{40'000'000, 1'500'000, 2'600'000}}) {
        auto request = fixture_request();
        request.port = relay.port();
        auto o = open(runner, request, password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
        ASSERT_TRUE(o.session) << o.chain;
        if (c.drawing_rate)
            o.session->note_drawing_rate(*c.drawing_rate);
        send_input(runner, *o.session, "stty -echo; head -c 1073741824 /dev/zero; exit\n");
        auto settled = received_once_settled(runner, *o.session, 100);
        ASSERT_TRUE(settled) << "the server kept sending to a reader that reads nothing";
        EXPECT_GE(*settled, c.least) << "drawing rate " << c.drawing_rate.value_or(0) << ", received "
                                     << *settled;
        EXPECT_LE(*settled, c.most) << "drawing rate " << c.drawing_rate.value_or(0) << ", received "
                                    << *settled;
        runner.run(o.session->close());
        auto rest = collect_until_closed(runner, *o.session);
        ASSERT_FALSE(rest.empty());
    }
}

// A channel opened with a wide window lets the server send well past libssh's own 2 MiB, still bounded by
// that window while nobody reads; what libssh held joins the bytes already taken in arrival order.
TEST_F(IntegrationSession, AWideWindowLetsTheServerSendFurtherAndKeepsTheBytesInOrder) {
    namespace asio = boost::asio;
    using Channel = connection_core::session::Channel;
    auto o =
        open(runner, fixture_request(), password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    auto client = client_of(runner, *o.session);
    ASSERT_TRUE(client);
    static constexpr std::uint32_t kWide = 4 * 1024 * 1024;
    std::shared_ptr<Channel> channel =
        runner.run(client->run([](std::shared_ptr<Client> c) -> asio::awaitable<std::shared_ptr<Channel>> {
            std::shared_ptr<Channel> ch = co_await c->open_session_channel(kWide);
            ch->limit_inbox(16 * 1024); // most of what arrives waits in libssh
            if (!co_await ch->request_exec("seq 1 1500000"))
                co_return nullptr;
            co_return ch;
        }(client)));
    ASSERT_TRUE(channel);
    auto read_some = [&](std::string& into) {
        return runner.run(client->run([](std::shared_ptr<Channel> ch, std::string& into,
                                         std::shared_ptr<Client> c) -> asio::awaitable<bool> {
            auto bytes = ch->read_available(1 << 20);
            into.append(bytes.begin(), bytes.end());
            if (bytes.empty() && !ch->finished())
                co_await c->wait_progress();
            co_return !ch->finished();
        }(channel, into, client)));
    };
    std::string text;
    while (text.empty())
        read_some(text);
    // Nobody reads: the server stops once the wide window is used up.
    auto settled = received_once_settled(runner, *o.session, 100);
    ASSERT_TRUE(settled) << "the server kept sending to a reader that reads nothing";
    auto held = *settled;
    EXPECT_GT(held - text.size(), 3u * 1024 * 1024) << "libssh's own window held the server back";
    EXPECT_LT(held, kWide + 2u * 1024 * 1024) << "more than the wide window arrived unread";
    while (read_some(text)) {
    }
    std::string expected;
    for (int i = 1; i <= 1500000; ++i)
        expected += std::to_string(i) + "\n";
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected) << "bytes lost or out of order";
    runner.run(client->run([](std::shared_ptr<Channel> ch) -> asio::awaitable<void> {
        ch->release();
        co_return;
    }(std::move(channel))));
    runner.run(o.session->close());
}

TEST_F(IntegrationSession, AHostNameIsLookedUpAndItsAddressesTriedInTurn) {
    auto request = fixture_request();
    request.address = "localhost"; // may give ::1 first, where the fixture does not listen
    auto o = open(runner, request, password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
    ASSERT_TRUE(o.session) << o.chain;
    runner.run(o.session->close());
}
