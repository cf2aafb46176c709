// Remote tunnels through the real OpenSSH servers of tests/harness/sshd: the server listens on loopback,
// this test connects there as a program on the server's side would, and the connection comes back to a
// destination on this machine that the test runs itself.
#include "support/harness.hpp"
#include "support/local_sockets.hpp"
#include "tolvane/connection_core/tunnels/remote.hpp"
#include "tolvane/testing/errors.hpp"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::connection_core;
using namespace tolvane::connection_core::testing;
namespace asio = boost::asio;
namespace ip = boost::asio::ip;

using tolvane::testing::error_of;

namespace {

// Asks the machine's own socket table, so it sees the server's listener only while sshd runs on
// the same network stack. The filter already selects the exact port; the search merely tells a
// listed socket from an empty answer.
bool listens(std::uint16_t port) {
    auto out = run_command("ss -Hltn 'sport = :" + std::to_string(port) + "'");
    return out.find(":" + std::to_string(port)) != std::string::npos;
}

// A device-side server that greets each connection with its name, then echoes.
Destination greeter(std::string name) {
    // The name is captured by value because the handler runs for later connections, after this
    // function has returned.
    return Destination([name](int c) {
        send_text(c, name + "\n");
        echo_connection(c);
    });
}

// Reads byte by byte up to the newline. "no connection" means that the connect itself failed,
// while an empty string means that the connection was accepted and then ended without a greeting,
// so a failed comparison shows which of the two happened.
std::string greeting_at(std::uint16_t port) {
    auto s = connect_to(port);
    if (s.fd < 0)
        return "no connection";
    std::string line;
    char ch;
    while (::recv(s.fd, &ch, 1, 0) == 1 && ch != '\n')
        line += ch;
    return line;
}

} // namespace

// Gives each test a session of its own and closes what the test opened through it. Tests get
// tunnels either from open_remote, which stores them for TearDown, or from request, where the
// caller keeps the result.
class IntegrationRemoteTunnels : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SSHD();
        session = connect();
        ASSERT_TRUE(session);
    }
    // Also runs when SetUp stopped early, hence the check for a missing session. The tunnels go
    // first, while the session they run over is still there.
    void TearDown() override {
        // Each tunnel's worker is waited for: one still shutting down when the run time stops would keep
        // its frame, and the session it holds, alive past the test.
        for (auto& t : tunnels)
            runner.run(t->close());
        tunnels.clear();
        if (session)
            runner.run(session->close());
    }

    // Returns null after recording the failure with its error chain, so a caller that goes on to
    // use the session must assert on the result first.
    std::shared_ptr<session::Session> connect(const std::string& port_key = "SSHD_PORT",
                                              session::OpenOptions options = {}) {
        auto o = open(runner, fixture_request(port_key), password(env("SSHD_PASSWORD")),
                      std::make_shared<FixedTrust>(true), {}, std::move(options));
        EXPECT_TRUE(o.session) << o.chain;
        return o.session;
    }

    // Hands back the operation without running it, so that a test can combine several or catch the
    // error. The resulting tunnel belongs to the caller and is not closed by TearDown unless it is
    // put into `tunnels`.
    asio::awaitable<std::unique_ptr<tunnels::LocalTunnel>> request(std::string bind, std::uint16_t port,
                                                                   std::uint16_t device_port,
                                                                   bool exposure = false,
                                                                   std::string device_host = "127.0.0.1") {
        return tunnels::remote_tunnel(session, ip::make_address(bind), port, std::move(device_host),
                                      device_port, exposure);
    }
    // Runs the request to its end and keeps the tunnel. The reference points at the tunnel itself,
    // not at the vector's slot, so it stays valid when later tunnels make the vector grow.
    tunnels::LocalTunnel& open_remote(std::string bind, std::uint16_t port, std::uint16_t device_port,
                                      bool exposure = false) {
        tunnels.push_back(runner.run(request(std::move(bind), port, device_port, exposure)));
        return *tunnels.back();
    }
    // The closed tunnel stays in `tunnels`, so its status can still be read afterwards, and
    // TearDown closes it a second time.
    void close(tunnels::LocalTunnel& t) { runner.run(t.close()); }

    // Members are destroyed in reverse order: tunnels first, then the session, and the runner that
    // executes their work last.
    Runner runner;
    std::shared_ptr<session::Session> session;
    std::vector<std::unique_ptr<tunnels::LocalTunnel>> tunnels;
};

TEST_F(IntegrationRemoteTunnels, PortZeroReportsTheServersPortAndCarriesBothDirections) {
    Destination device([](int c) {
        // The answer is sent only after end of data, so receiving it proves that the client's FIN
        // crossed the tunnel and that the way back was still open.
        auto got = read_all(c); // to the server-side program's end of data
        auto answer = "device heard: " + got;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    auto& t = open_remote("127.0.0.1", 0, device.port());
    auto port = t.address().port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(t.address().address().to_string(), "127.0.0.1");
    EXPECT_TRUE(listens(port)) << "sshd listens on the port it reported";
    EXPECT_TRUE(t.status().listening);

    auto s = connect_to(port);
    ASSERT_GE(s.fd, 0);
    send_text(s.fd, "ping from the server side");
    ::shutdown(s.fd, SHUT_WR);
    std::string how;
    EXPECT_EQ(read_all(s.fd, &how), "device heard: ping from the server side");
    EXPECT_EQ(how, "eof") << "a complete stream ends with FIN";
    // The count drops some time after the client has seen the end of the stream, so it is polled
    // rather than read once.
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 0; }));
    EXPECT_FALSE(t.status().last_error);
}

TEST_F(IntegrationRemoteTunnels, DeviceSideEndHalfClosesAndTheServerSideCanStillSend) {
    // Declared before `device`, and therefore destroyed after it, because its handler writes to
    // both.
    std::string received;
    std::mutex m;
    Destination device([&](int c) {
        send_text(c, "hello");
        ::shutdown(c, SHUT_WR);
        auto got = read_all(c);
        std::lock_guard lock(m);
        received = got;
    });
    auto& t = open_remote("127.0.0.1", 0, device.port());
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    std::string how;
    EXPECT_EQ(read_all(s.fd, &how), "hello");
    EXPECT_EQ(how, "eof");
    // Sent only after the device's end of data has arrived, so a tunnel that closed both
    // directions at the first FIN would lose these words.
    send_text(s.fd, "late words");
    ::shutdown(s.fd, SHUT_WR);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return received == "late words";
    }));
}

TEST_F(IntegrationRemoteTunnels, AConnectionThatEndsLeavesTheOthersAndTheListenerServing) {
    Destination device(echo_connection);
    auto& t = open_remote("127.0.0.1", 0, device.port());
    auto first = connect_to(t.address().port());
    auto second = connect_to(t.address().port());
    ASSERT_GE(first.fd, 0);
    ASSERT_GE(second.fd, 0);
    // A round trip on both connections first: a successful connect only shows that sshd accepted,
    // while an echo shows that the channel reaches the device.
    for (auto* s : {&first, &second}) {
        send_text(s->fd, "hi");
        ASSERT_EQ(read_exactly(s->fd, 2), "hi");
    }
    ::shutdown(first.fd, SHUT_WR);
    std::string how;
    // The echoed "hi" has been read already, so the only thing left on this connection is its end.
    EXPECT_EQ(read_all(first.fd, &how), "");
    EXPECT_EQ(how, "eof");
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 1; }));

    send_text(second.fd, "still here");
    EXPECT_EQ(read_exactly(second.fd, 10), "still here");
    auto third = connect_to(t.address().port());
    ASSERT_GE(third.fd, 0);
    send_text(third.fd, "new");
    EXPECT_EQ(read_exactly(third.fd, 3), "new");
    EXPECT_TRUE(t.status().listening);
    EXPECT_FALSE(t.status().last_error);
}

TEST_F(IntegrationRemoteTunnels, ConcurrentPortZeroRequests) {
    auto a = greeter("device a");
    auto b = greeter("device b");
    // On two addresses at once: each gets a port of its own, and each port reaches its own device.
    auto both =
        [&]() -> asio::awaitable<
                  std::tuple<std::unique_ptr<tunnels::LocalTunnel>, std::unique_ptr<tunnels::LocalTunnel>>> {
        using namespace asio::experimental::awaitable_operators;
        // Built before the co_await (see common/async/async.hpp).
        auto first = request("127.0.0.1", 0, a.port());
        auto second = request("127.0.0.2", 0, b.port());
        // The && waits for both. If one of them throws, the other is cancelled and the error is
        // passed on.
        co_return co_await (std::move(first) && std::move(second));
    };
    auto [ta, tb] = runner.run(both());
    EXPECT_NE(ta->address().port(), tb->address().port());
    EXPECT_EQ(greeting_at(ta->address().port()), "device a");
    {
        // 127.0.0.2 is its own listener on the server.
        Fd s(::socket(AF_INET, SOCK_STREAM, 0));
        set_timeouts(s.fd);
        auto addr = loopback(tb->address().port());
        addr.sin_addr.s_addr = htonl(0x7f000002);
        ASSERT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string line;
        char ch;
        while (::recv(s.fd, &ch, 1, 0) == 1 && ch != '\n')
            line += ch;
        EXPECT_EQ(line, "device b");
    }
    // On the same address while the first is unconfirmed: the second is refused and takes nothing. The
    // test holds the connection's client until the second has its answer, so the first cannot be
    // confirmed before the second asks, however fast the server replies.
    auto held = SessionAccess(*session).client_handle().try_lock();
    ASSERT_TRUE(held);
    auto same = [&]() -> asio::awaitable<std::tuple<std::string, std::string>> {
        using namespace asio::experimental::awaitable_operators;
        auto first = [&]() -> asio::awaitable<std::string> {
            auto op = request("127.0.0.1", 0, a.port());
            tunnels.push_back(co_await std::move(op));
            co_return "opened";
        };
        auto second = [&]() -> asio::awaitable<std::string> {
            std::string outcome = "opened";
            // The refusal is caught here and turned into a result. Thrown out of this coroutine,
            // it would make the && below cancel the first request, which is meant to succeed.
            try {
                auto op = request("127.0.0.1", 0, b.port());
                co_await std::move(op);
            } catch (const Error& e) {
                outcome = e.what();
            }
            // Reached with either outcome. While the client stays locked the first request cannot
            // be confirmed, and the && would not finish.
            held.reset();
            co_return outcome;
        };
        // Both lambdas stay named locals because their coroutines reach the captures through the
        // closure objects, which must live until both are done.
        auto one = first();
        auto two = second();
        co_return co_await (std::move(one) && std::move(two));
    };
    auto [first, second] = runner.run(same());
    EXPECT_EQ(first, "opened");
    EXPECT_EQ(second, "This server listener is already requested");
    // Only the first request stored a tunnel, so the last entry is the confirmed one.
    EXPECT_EQ(greeting_at(tunnels.back()->address().port()), "device a");
    // Once the first is confirmed, another request for port 0 there is served.
    auto& third = open_remote("127.0.0.1", 0, b.port());
    EXPECT_EQ(greeting_at(third.address().port()), "device b");
    EXPECT_FALSE(session->is_closed());
}

TEST_F(IntegrationRemoteTunnels, CloseCancelsTheServerListenerAndFreesItsPermit) {
    auto device = greeter("device");
    auto& t = open_remote("127.0.0.1", 0, device.port());
    auto port = t.address().port();
    ASSERT_EQ(greeting_at(port), "device");
    // A session has four listener permits, and the open tunnel holds one of them.
    EXPECT_EQ(SessionAccess(*session).listener_permits().available(), 3u);
    close(t);
    EXPECT_FALSE(t.status().listening);
    EXPECT_FALSE(t.status().last_error);
    // The listening socket may outlast the close for a moment, so sshd's side is polled before the
    // connect that has to fail.
    EXPECT_TRUE(eventually([&] { return !listens(port); })) << "sshd stopped listening";
    EXPECT_LT(connect_to(port).fd, 0);
    EXPECT_EQ(SessionAccess(*session).listener_permits().available(), 4u);
    // The same port can be asked for again, now as a fixed port.
    auto& again = open_remote("127.0.0.1", port, device.port());
    // From here the port belongs to `again`, while `t` still names the first, closed tunnel.
    EXPECT_EQ(again.address().port(), port);
    EXPECT_EQ(greeting_at(port), "device");
    close(t); // a second close returns at once
    EXPECT_FALSE(session->is_closed());
}

TEST_F(IntegrationRemoteTunnels, SetupRefusalsTakeNothing) {
    auto device = greeter("device");
    struct Case {
        const char* bind;
        bool exposure;
        std::string host;
        std::uint16_t device_port;
        const char* expected;
    };
    // The cases keep only a pointer into this string, so it must outlive them.
    const std::string exposure = "Confirm non-loopback server exposure before opening this listener";
    const std::vector<Case> cases = {
        {"0.0.0.0", false, "127.0.0.1", device.port(), exposure.c_str()},
        {"::", false, "127.0.0.1", device.port(), exposure.c_str()},
        {"::ffff:127.0.0.1", false, "127.0.0.1", device.port(), exposure.c_str()},
        {"192.0.2.1", false, "127.0.0.1", device.port(), exposure.c_str()},
        {"127.0.0.1", false, std::string(254, 'a'), device.port(), "Invalid device destination"},
        {"127.0.0.1", false, "", device.port(), "Invalid device destination"},
        {"127.0.0.1", false, "dev ice", device.port(), "Invalid device destination"},
        {"127.0.0.1", false, "dev\u00a0ice", device.port(), "Invalid device destination"},
        {"127.0.0.1", false, "127.0.0.1", 0, "Invalid device destination"},
    };
    for (const auto& c : cases) {
        auto failure = error_of([&] {
            runner.run(tunnels::remote_tunnel(session, ip::make_address(c.bind), 0, c.host, c.device_port,
                                              c.exposure));
        });
        EXPECT_EQ(failure, c.expected) << c.bind << " " << c.host;
    }
    // All four permits are free again, so none of the refused requests kept one.
    EXPECT_EQ(SessionAccess(*session).listener_permits().available(), 4u);
    EXPECT_FALSE(session->is_closed());
    // 127.0.0.2 is loopback and a 253-byte host passes the check (the connect fails later, if at all).
    auto& loop2 = open_remote("127.0.0.2", 0, device.port());
    EXPECT_TRUE(loop2.status().listening);
    auto long_host = runner.run(request("127.0.0.1", 0, device.port(), false, std::string(253, 'a')));
    EXPECT_TRUE(long_host->status().listening);
}

TEST_F(IntegrationRemoteTunnels, ExposedListenerOnTheUnspecifiedAddressCatchesLoopbackConnections) {
    auto device = greeter("device");
    // The last argument confirms the exposure; without it this address is refused, as the refusal
    // cases show.
    auto& t = open_remote("0.0.0.0", 0, device.port(), true);
    EXPECT_EQ(t.address().address().to_string(), "0.0.0.0");
    EXPECT_EQ(greeting_at(t.address().port()), "device");
}

TEST_F(IntegrationRemoteTunnels, UnreachableDeviceRefusesTheChannelAndTheListenerStays) {
    RefusedPort refused;
    auto& t = open_remote("127.0.0.1", 0, refused.port());
    // The second round shows that the listener goes on accepting after a refused channel.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto s = connect_to(t.address().port());
        // The connect succeeds although the device is unreachable, because sshd accepts before the
        // channel is opened. The refusal shows up as a stream that ends without data.
        ASSERT_GE(s.fd, 0);
        EXPECT_EQ(read_all(s.fd), "");
        EXPECT_TRUE(eventually([&] { return t.status().last_error.has_value(); }));
        EXPECT_EQ(t.status().last_error.value_or(""), "Device destination refused or timed out");
    }
    EXPECT_TRUE(t.status().listening);
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 0; }));
    EXPECT_TRUE(listens(t.address().port()));
    EXPECT_FALSE(session->is_closed());
}

TEST_F(IntegrationRemoteTunnels, ClosingWithLiveConnectionsDrainsAndResetsThem) {
    Destination device(drain_connection);
    auto& t = open_remote("127.0.0.1", 0, device.port());
    auto live = busy_connections(t.address().port(), 3);
    // Closing earlier could find fewer than three live channels, and the test would then not cover
    // draining them.
    ASSERT_TRUE(eventually([&] { return t.status().active_connections == 3; }));
    auto began = std::chrono::steady_clock::now();
    close(t);
    // An upper bound for the whole drain, not the expected time.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(t.status().active_connections, 0u);
    for (auto& s : live) {
        // sshd sees the channel end; the server-side program gets the end of its stream.
        std::string how;
        read_all(s.fd, &how);
        // Either kind of ending is accepted here, a FIN or a reset; only a stream that did not end
        // would leave `how` empty.
        EXPECT_NE(how, "") << "the stream ended";
    }
    EXPECT_FALSE(session->is_closed());
}

// Listener requests and a frequent keepalive take turns for libssh's one global request state: a probe
// held back while a request waits for its answer must not count as unanswered.
TEST_F(IntegrationRemoteTunnels, AFrequentKeepaliveBesideListenerRequestsKeepsTheSession) {
    // The session from SetUp has the default keepalive, so it is closed and replaced by one with
    // the options below.
    runner.run(session->close());
    session::OpenOptions options;
    options.config.keepalive_interval = std::chrono::milliseconds(20);
    // At 20 ms an interval, three unanswered probes are reached after roughly 60 ms, so a request
    // that holds probes back for longer would end the session if those were counted.
    options.config.keepalive_max_unanswered = 3;
    session = connect("SSHD_PORT", options);
    ASSERT_TRUE(session);
    auto device = greeter("device");
    for (int i = 0; i < 3; ++i) {
        auto& t = open_remote("127.0.0.1", 0, device.port());
        EXPECT_EQ(greeting_at(t.address().port()), "device") << "round " << i;
        close(t);
        // The value after << is read only when the assertion fails, that is, when there is an
        // error to print.
        ASSERT_FALSE(t.status().last_error) << *t.status().last_error;
        ASSERT_FALSE(session->is_closed()) << "round " << i;
    }
}

// A terminal flooding its channel on a session of its own, read as fast as it comes.
struct Flood {
    std::shared_ptr<session::Session> session;
    std::atomic<std::size_t> drained{0};
    // Declared last, so it is destroyed first: the jthread asks its loop to stop and joins it
    // before the counter and the session it uses go away.
    std::jthread reader;

    Flood(Runner& runner, std::shared_ptr<session::Session> s)
        : session(std::move(s)) {
        reader = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                // try_pop does not wait, so on a silent terminal the loop still comes round to the
                // stop request about every millisecond. A blocking read could keep the join
                // waiting.
                if (auto e = SessionAccess(*session).events().try_pop())
                    drained += e->bytes.size();
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Sent only after the reader has started, so the flood is drained from its first line.
        send_input(runner, *session, "yes 'a flooding terminal line'\n");
    }
};

// A terminal flooding its channel while remote tunnels open and close, with a keepalive probing often:
// the replies come mixed with channel data and probes' answers, yet every request is confirmed with the
// port sshd listens on, and the keepalive keeps the session up.
TEST_F(IntegrationRemoteTunnels, PortsStayRightUnderTerminalFloodAndKeepalive) {
    runner.run(session->close());
    session::OpenOptions options;
    options.config.keepalive_interval = std::chrono::milliseconds(150);
    auto device = greeter("device");
    // Held by pointer, so the reader's `this` stays fixed and the flood can be ended by hand
    // before the test returns.
    auto flood = std::make_unique<Flood>(runner, connect("SSHD_PORT", options));
    // Several megabytes must have come through before the first request, so that the requests
    // really run beside a busy channel.
    ASSERT_TRUE(eventually([&] { return flood->drained.load() > 4 * 1024 * 1024; }, 20'000))
        << "the flood runs";
    // request() uses the fixture's session, so the tunnels now share the connection with the
    // flooding terminal.
    session = flood->session;
    for (int i = 0; i < 12; ++i) {
        std::unique_ptr<tunnels::LocalTunnel> t;
        try {
            auto op = request("127.0.0.1", 0, device.port());
            t = runner.run(std::move(op));
        } catch (const Error& e) {
            FAIL() << "round " << i << ": " << e.what();
        }
        auto port = t->address().port();
        // The port the tunnel reports is checked against the socket table. A reply matched to the
        // wrong request would show up here as a port nobody listens on.
        ASSERT_TRUE(listens(port)) << "round " << i << ": sshd does not listen on " << port;
        ASSERT_EQ(greeting_at(port), "device")
            << "round " << i << ": " << t->status().last_error.value_or("the tunnel reports no error")
            << (flood->session->is_closed() ? ", the session closed" : "");
        // These tunnels are not stored in `tunnels`, so each is closed here. That also returns its
        // permit; with four to a session, twelve rounds could not pass otherwise.
        runner.run(t->close());
        ASSERT_FALSE(t->status().last_error) << *t->status().last_error;
    }
    // A further megabyte after the rounds shows that the tunnels did not stall the terminal.
    auto before = flood->drained.load();
    EXPECT_TRUE(eventually([&] { return flood->drained.load() > before + 1024 * 1024; }))
        << "the flood goes on";
    // Ctrl-C ends the `yes` command. The 1500 ms that follow span about ten keepalive intervals of
    // 150 ms.
    send_input(runner, *session, "\x03");
    // Silence now: only the keepalive's answered probes keep the session up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(session->is_closed());
    auto& last = open_remote("127.0.0.1", 0, device.port());
    EXPECT_EQ(greeting_at(last.address().port()), "device");
    // The flood's reader keeps draining until the session has closed and is joined last. TearDown
    // then finds no tunnels and closes the closed session once more.
    tunnels.clear();
    runner.run(session->close());
    flood.reset();
}

// Runs the same helpers and TearDown against the server that refuses forwarding. SetUp does not
// call the base version, which would open a session to the ordinary server.
class IntegrationRefusingServer : public IntegrationRemoteTunnels {
protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SSHD();
        session = connect("SSHD_REFUSING_PORT");
        ASSERT_TRUE(session);
    }
};

TEST_F(IntegrationRefusingServer, SocksClientGetsTheGeneralFailureReply) {
    auto device = greeter("device");
    // Without a fixed destination the tunnel speaks SOCKS and takes the target from each client's
    // request. Local port 0 lets the system pick a free one.
    tunnels.push_back(runner.run(tunnels::local_tunnel(session, 0, std::nullopt)));
    auto& t = *tunnels.back();
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    auto port = device.port();
    // The requested port has a live device behind it, so the failure comes from the server's
    // refusal and not from a dead target.
    send_text(s.fd, socks_connect_request(port));
    EXPECT_EQ(read_all(s.fd), kSocksGeneralFailure);
    EXPECT_EQ(t.status().last_error.value_or(""), "Server refused or could not open the forwarding channel");
    // A refused channel costs only that one connection, whereas a refused listener, tested below,
    // ends the whole session.
    EXPECT_FALSE(session->is_closed());
}

TEST_F(IntegrationRefusingServer, RefusedServerListenerClosesTheSession) {
    auto device = greeter("device");
    auto failure = error_of([&] { runner.run(request("127.0.0.1", 0, device.port())); });
    EXPECT_EQ(failure, "Server refused or did not confirm remote forwarding; SSH connection closed");
    EXPECT_TRUE(session->is_closed());
    // The session's token is cancelled as well, so work that watches it learns of the end.
    EXPECT_TRUE(session->token().is_cancelled());
    // The permit comes back even though the session is gone.
    EXPECT_EQ(SessionAccess(*session).listener_permits().available(), 4u);
    // The server's log shows that the request arrived there, so the refusal was not a local check
    // that failed before anything was sent.
    EXPECT_TRUE(log_has(env("SSHD_REFUSING_LOG"), {"tcpip-forward"}));
}
