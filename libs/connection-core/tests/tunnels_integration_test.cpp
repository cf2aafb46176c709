// Local and SOCKS tunnels through the real OpenSSH server of tests/harness/sshd, to destinations on
// loopback that this test runs itself.
#include "support/harness.hpp"
#include "support/local_sockets.hpp"
#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::connection_core;
using namespace tolvane::connection_core::testing;
namespace asio = boost::asio;
using Bytes = std::vector<unsigned char>;

// Keeps the tunnels of a test together and opens them all on the session that ConnectedTest
// provides. A test gets references, and the fixture closes whatever is left, so a test that stops
// at a failed ASSERT still winds its tunnels down.
class IntegrationTunnels : public ConnectedTest {
protected:
    void TearDown() override {
        // Each tunnel's worker is waited for: one still shutting down when the run time stops would keep
        // its frame, and the session it holds, alive past the test.
        for (auto& t : tunnels)
            runner.run(t->close());
        // The tunnels go before the base class takes down what they run on.
        tunnels.clear();
        ConnectedTest::TearDown();
    }

    // Asks for port 0, so the system picks a free port and tests read it from address(). Without a
    // destination the tunnel speaks SOCKS and each client names its own. The reference stays valid
    // as more tunnels are added, because the vector holds pointers.
    tunnels::LocalTunnel& open_tunnel(std::optional<std::pair<std::string, std::uint16_t>> destination) {
        tunnels.push_back(runner.run(tunnels::local_tunnel(session, 0, std::move(destination))));
        return *tunnels.back();
    }
    tunnels::LocalTunnel& fixed(std::uint16_t port) {
        return open_tunnel(std::pair{std::string("127.0.0.1"), port});
    }
    // The tunnel stays in the vector, so its status can still be read afterwards, and TearDown
    // closes it a second time.
    void close(tunnels::LocalTunnel& t) { runner.run(t.close()); }

    std::vector<std::unique_ptr<tunnels::LocalTunnel>> tunnels;
};

TEST_F(IntegrationTunnels, LocalTunnelOnPortZeroCarriesAnHttpRequest) {
    HttpServer http;
    auto& t = fixed(http.port());
    auto port = t.address().port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(t.address().address().to_string(), "127.0.0.1");
    auto status = t.status();
    EXPECT_TRUE(status.listening);
    EXPECT_EQ(status.active_connections, 0u);
    EXPECT_FALSE(status.last_error);
    // With -f curl prints nothing for an HTTP error, so an error page cannot pass for the expected
    // text.
    auto page = run_command("curl -sf --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/page.txt");
    EXPECT_EQ(page, "the page through the tunnel\n") << t.status().last_error.value_or("");
    // curl can exit before the tunnel has finished with the connection, so the count is waited for
    // and not read once.
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 0; }));
    EXPECT_FALSE(t.status().last_error);
}

TEST_F(IntegrationTunnels, SocksTunnelServesCurlWithServerSideNames) {
    HttpServer http;
    auto& t = open_tunnel(std::nullopt);
    // --socks5-hostname makes curl pass the name "localhost" on unresolved, where --socks5 would
    // look it up locally and send an address.
    auto page = run_command(
        "curl -sf --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(t.address().port()) +
        " http://localhost:" + std::to_string(http.port()) + "/page.txt");
    EXPECT_EQ(page, "the page through the tunnel\n");
}

TEST_F(IntegrationTunnels, LocalSideHalfCloseStillDeliversTheServersAnswer) {
    Destination dest([](int c) {
        // Returns only when the stream ends, so the answer is sent only if the client's half-close
        // was carried through the channel.
        auto got = read_all(c); // to the local program's end of data
        auto answer = "after your end: " + got;
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
    auto& t = fixed(dest.port());
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    send_text(s.fd, "ping");
    ::shutdown(s.fd, SHUT_WR);
    std::string how;
    // Only the sending side was shut, so the answer can still arrive here. Closing the socket
    // would have lost it.
    EXPECT_EQ(read_all(s.fd, &how), "after your end: ping");
    EXPECT_EQ(how, "eof") << "a complete stream ends with FIN";
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 0; }));
    EXPECT_FALSE(t.status().last_error);
}

TEST_F(IntegrationTunnels, ServerSideEndHalfClosesTheLocalSocketWhichCanStillSend) {
    // Written on the destination's side while the test polls it, hence the mutex. Both are
    // declared before `dest` and so are destroyed after it.
    std::string received;
    std::mutex m;
    Destination dest([&](int c) {
        ::send(c, "hello", 5, MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        // The destination has ended its own sending but goes on reading, so the client's words
        // must pass in the other direction after the first has finished.
        auto got = read_all(c);
        std::lock_guard lock(m);
        received = got;
    });
    auto& t = fixed(dest.port());
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    std::string how;
    EXPECT_EQ(read_all(s.fd, &how), "hello");
    // The end must show while the client can still send, so the tunnel has to pass on a half-close
    // and not drop the whole connection.
    EXPECT_EQ(how, "eof");
    send_text(s.fd, "late words");
    ::shutdown(s.fd, SHUT_WR);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return received == "late words";
    }));
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 0; }));
    EXPECT_FALSE(t.status().last_error);
}

TEST_F(IntegrationTunnels, UnreachableDestinationEndsOnlyThatConnection) {
    RefusedPort refused;
    auto& t = fixed(refused.port());
    // The second round shows that the listener still accepts after a connection failed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto s = connect_to(t.address().port());
        ASSERT_GE(s.fd, 0);
        // A tunnel with a fixed destination has no protocol of its own to report the failure in,
        // so the client sees just an end without data.
        EXPECT_EQ(read_all(s.fd), "");
        EXPECT_TRUE(eventually([&] { return t.status().last_error.has_value(); }));
        EXPECT_EQ(t.status().last_error.value_or(""),
                  "Server refused or could not open the forwarding channel");
        EXPECT_TRUE(t.status().listening);
    }
    EXPECT_FALSE(session->is_closed());
}

// A refused connection's error stands until a later connection through the same tunnel is carried.
TEST_F(IntegrationTunnels, ALastErrorGoesWithTheNextCarriedConnection) {
    HttpServer http;
    auto& t = open_tunnel(std::nullopt);
    RefusedPort refused;
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    send_text(s.fd, socks_connect_request(refused.port()));
    // The whole SOCKS exchange has ended by now, so the error must already be recorded, and the
    // next line reads it without waiting.
    EXPECT_EQ(read_all(s.fd), kSocksGeneralFailure);
    EXPECT_EQ(t.status().last_error.value_or(""), "Server refused or could not open the forwarding channel");
    auto page = run_command(
        "curl -sf --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(t.address().port()) +
        " http://localhost:" + std::to_string(http.port()) + "/page.txt");
    EXPECT_EQ(page, "the page through the tunnel\n");
    // The text after << is evaluated only when the expectation fails, so a passing run does not
    // dereference the empty optional.
    EXPECT_FALSE(t.status().last_error) << *t.status().last_error;
}

TEST_F(IntegrationTunnels, SocksClientOfARefusedChannelGetsTheGeneralFailureReply) {
    auto& t = open_tunnel(std::nullopt);
    RefusedPort refused;
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    send_text(s.fd, socks_connect_request(refused.port()));
    // Unlike a tunnel with a fixed destination, SOCKS can tell the client why: the reply comes
    // first and the connection ends after it.
    EXPECT_EQ(read_all(s.fd), kSocksGeneralFailure);
    EXPECT_EQ(t.status().last_error.value_or(""), "Server refused or could not open the forwarding channel");
    EXPECT_TRUE(t.status().listening);
}

TEST_F(IntegrationTunnels, ClosingWithLiveConnectionsDrainsAndResetsThem) {
    Destination dest(drain_connection);
    auto& t = fixed(dest.port());
    auto live = busy_connections(t.address().port(), 3);
    // A connection can be accepted by the system before the tunnel has taken it up. Waiting for
    // all three makes sure that the close meets live ones.
    ASSERT_TRUE(eventually([&] { return t.status().active_connections == 3; }));
    auto began = std::chrono::steady_clock::now();
    close(t);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, std::chrono::seconds(20));
    auto status = t.status();
    EXPECT_FALSE(status.listening);
    EXPECT_EQ(status.active_connections, 0u);
    // Connections cut by a requested close are not reported as an error.
    EXPECT_FALSE(status.last_error);
    for (auto& s : live) {
        std::string how;
        read_all(s.fd, &how);
        EXPECT_EQ(how, "reset") << "a stream cut short by the close must not look complete";
    }
    // address() still gives the old port after the close, so the same number can be tried again.
    EXPECT_LT(connect_to(t.address().port()).fd, 0) << "the port no longer listens";
    close(t); // a second close returns at once
    EXPECT_FALSE(session->is_closed());
}

TEST_F(IntegrationTunnels, SeventeenthForwardedConnectionIsRefusedAndTheOthersGoOn) {
    Destination echo(echo_connection);
    // Across two tunnels of the session: the limit is the session's.
    auto& a = fixed(echo.port());
    auto& b = fixed(echo.port());
    std::vector<Fd> held;
    for (int i = 0; i < 16; ++i) {
        // Odd numbers go to `a` and even ones to `b`, eight each, so neither tunnel reaches
        // sixteen by itself.
        held.push_back(connect_to((i % 2 ? a : b).address().port()));
        send_text(held.back().fd, "x");
        // Waiting for the echo proves that this connection's channel is open before the next one
        // starts, so the seventeenth is certain to come last.
        ASSERT_EQ(read_exactly(held.back().fd, 1), "x") << "connection " << i;
    }
    auto extra = connect_to(b.address().port());
    ASSERT_GE(extra.fd, 0);
    EXPECT_EQ(read_all(extra.fd), "");
    EXPECT_EQ(b.status().last_error.value_or(""), "Sixteen forwarding connections are already active");
    // The refusal is recorded at the tunnel that took the extra connection and not at the other,
    // though they share the limit.
    EXPECT_FALSE(a.status().last_error);
    EXPECT_EQ(a.status().active_connections + b.status().active_connections, 16u);
    for (auto& s : held) {
        send_text(s.fd, "y");
        EXPECT_EQ(read_exactly(s.fd, 1), "y");
    }
}

// Connections arriving together have their channel opens outstanding at once: each must get its own
// answer, refusals and openings interleaved.
TEST_F(IntegrationTunnels, ConnectionsOpenedTogetherEachGetTheirOwnAnswer) {
    Destination echo(echo_connection);
    RefusedPort refused;
    auto& t = open_tunnel(std::nullopt);
    std::vector<Fd> clients;
    // All clients connect before any sends a request, so the channel opens start close together
    // instead of one after another.
    for (int i = 0; i < 12; ++i) {
        clients.push_back(connect_to(t.address().port()));
        ASSERT_GE(clients.back().fd, 0);
    }
    for (int i = 0; i < 12; ++i)
        send_text(clients[i].fd, socks_connect_request(i % 3 == 2 ? refused.port() : echo.port()));
    for (int i = 0; i < 12; ++i) {
        // Connections 2, 5, 8 and 11 ask for the refused port and the other eight for the echo, so
        // an answer given to the wrong connection shows in either direction.
        if (i % 3 == 2) {
            EXPECT_EQ(read_all(clients[i].fd), kSocksGeneralFailure) << "connection " << i;
            continue;
        }
        // Two bytes of method selection and ten of the reply to the request, which for an IPv4
        // address is four bytes, the address and the port. Index 3 is therefore the second byte of
        // that reply, its result code, where 0 means granted.
        auto reply = read_exactly(clients[i].fd, 12);
        ASSERT_EQ(reply.size(), 12u) << "connection " << i;
        EXPECT_EQ(reply[3], '\x00') << "connection " << i << " was not granted";
        // The text differs for each connection, so an echo from a neighbour's stream would not
        // match.
        auto text = "stream " + std::to_string(i);
        send_text(clients[i].fd, text);
        EXPECT_EQ(read_exactly(clients[i].fd, text.size()), text);
    }
    EXPECT_FALSE(session->is_closed());
}

TEST_F(IntegrationTunnels, TheSessionEndingWhileOpensAreOutstandingEndsEachConnection) {
    Destination echo(echo_connection);
    auto& t = open_tunnel(std::nullopt);
    std::vector<Fd> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(connect_to(t.address().port()));
        send_text(clients.back().fd, socks_connect_request(echo.port()));
    }
    // Closes straight after the last request without reading a reply, so opens may still be
    // waiting for the server's answer.
    runner.run(session->close());
    for (auto& c : clients)
        read_all(c.fd); // each ends, whether its open was answered or not
    EXPECT_TRUE(session->is_closed());
}

TEST_F(IntegrationTunnels, FifthListenerOfASessionIsRefused) {
    // Four listeners use up what one session allows.
    for (int i = 0; i < 4; ++i)
        open_tunnel(std::nullopt);
    try {
        runner.run(tunnels::local_tunnel(session, 0, std::nullopt));
        FAIL() << "a fifth listener opened";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Four tunnel listeners are already open");
    }
    tunnels.back()->cancel(); // a stopping listener still counts until it has ended
    // Waits until the listener has ended, which gives its place back. Without that the open below
    // could be refused as a fifth.
    close(*tunnels.back());
    EXPECT_NO_THROW(open_tunnel(std::nullopt));
}

TEST_F(IntegrationTunnels, PortInUseIsReportedAndTakesNothing) {
    auto& t = open_tunnel(std::nullopt);
    try {
        runner.run(tunnels::local_tunnel(session, t.address().port(), std::nullopt));
        FAIL() << "bound twice";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Local tunnel port could not be bound");
    }
    // Of the four places the first tunnel holds one. The failed bind must have returned the one it
    // took, or 2 would be left.
    EXPECT_EQ(SessionAccess(*session).listener_permits().available(), 3u);
}

TEST_F(IntegrationTunnels, SocksClientThatStopsAfterItsGreetingIsDroppedAfterFiveSeconds) {
    auto& t = open_tunnel(std::nullopt);
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    auto began = std::chrono::steady_clock::now();
    // Version 5, one method offered, no authentication. The length is given because the text ends
    // in a zero byte, where a plain string constructor would stop after two bytes.
    send_text(s.fd, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(read_all(s.fd), std::string("\x05\x00", 2)) << "the method selection and no reply";
    auto took = std::chrono::steady_clock::now() - began;
    // The clock here starts after the connect, so a limit that counts from the accept can look
    // slightly shorter than five seconds.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(t.status().last_error.value_or(""), "SOCKS request rejected or timed out");
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 0; }));
}

// The payload is far larger than one buffer, so both directions have to flow at the same time for
// the transfer to finish.
TEST_F(IntegrationTunnels, ManyMegabytesEachWayArriveWholeAndInOrder) {
    Destination echo([](int c) {
        char buf[65536];
        for (;;) {
            // 0 is the client's end of data, which leads to the shutdown below and so to the "eof"
            // the client expects. A negative result, an error, ends the loop too.
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            ASSERT_EQ(::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL), n);
        }
        ::shutdown(c, SHUT_WR);
    });
    auto& t = fixed(echo.port());
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    std::string payload(6 * 1024 * 1024, '\0');
    // The multiplication scatters the values, giving 0x00, 0xBB and 0x77 for the first three
    // bytes, so a shifted or missing stretch does not match.
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Sending needs its own thread: the echo comes back while the payload is still going out, and
    // unread it would fill the buffers and stall both directions.
    std::thread writer([&] {
        send_text(s.fd, payload);
        ::shutdown(s.fd, SHUT_WR);
    });
    std::string how;
    auto back = read_all(s.fd, &how);
    // The thread uses `s` and `payload` by reference and must be joined before it is destroyed, or
    // the program terminates.
    writer.join();
    EXPECT_EQ(back.size(), payload.size());
    EXPECT_TRUE(back == payload) << "bytes lost, doubled or reordered";
    EXPECT_EQ(how, "eof");
}

namespace {

// Depends on the index alone, so the sender can fill any block and the reader can check any
// position without keeping a copy of the stream.
char pattern_byte(std::size_t i) {
    return static_cast<char>((i * 2654435761u) >> 13);
}

// A destination that sends `total` bytes of a known pattern (or sends on until its peer goes, for 0)
// and tells when it is held back: its socket has stayed full for a while, so nothing on the way to the
// local program takes more.
struct Flood {
    explicit Flood(std::size_t total)
        : total(total) {}
    const std::size_t total;
    // Atomic because the test reads both values while serve() is still running.
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> held{false};

    void serve(int c) {
        std::vector<char> block(64 * 1024);
        // Position in the whole stream of the block's first byte. It moves on only when the block
        // is fully sent, so the pattern continues across blocks.
        std::size_t at = 0;
        while (total == 0 || at < total) {
            auto n = total == 0 ? block.size() : std::min(block.size(), total - at);
            for (std::size_t i = 0; i < n; ++i)
                block[i] = pattern_byte(at + i);
            std::size_t done = 0;
            while (done < n) {
                // MSG_DONTWAIT turns a full socket into EAGAIN instead of blocking, which lets the
                // poll below measure how long it stays full. MSG_NOSIGNAL makes a vanished peer an
                // error and not a SIGPIPE.
                auto w = ::send(c, block.data() + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) {
                    // A send may take part of the block, and the next round goes on from there.
                    done += static_cast<std::size_t>(w);
                    sent += static_cast<std::size_t>(w);
                    continue;
                }
                // Any other error means the peer is gone. For a total of 0 this is the way out of
                // the endless loop.
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return;
                // A poll that times out after 300 ms without room marks the flood as held back.
                // The mark is never cleared, so a test cannot miss it.
                pollfd p{c, POLLOUT, 0};
                if (::poll(&p, 1, 300) == 0)
                    held = true;
            }
            at += n;
        }
        ::shutdown(c, SHUT_WR);
    }
};

// What the whole way may hold for a local program that does not read: the socket buffers on both sides
// (a few MiB each on loopback), the channel window libssh grants (about 1.25 MB), what it buffers and the
// channel's inbox. Far less than the destination has to send.
constexpr std::size_t kHeldBackBound = 40 * 1024 * 1024;

} // namespace

TEST_F(IntegrationTunnels, AReaderThatPausesHoldsTheDestinationBackAndThenGetsEverythingInOrder) {
    Flood flood(128 * 1024 * 1024);
    Destination dest([&](int c) { flood.serve(c); });
    auto& t = fixed(dest.port());
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    // Taking the first MiB shows that the stream flows before the pause begins.
    auto first = read_exactly(s.fd, 1024 * 1024);
    ASSERT_EQ(first.size(), 1024u * 1024);
    // The pause lasts just until the flood reports itself held, which has to stay within the time
    // the tunnel gives a stalled local reader.
    ASSERT_TRUE(eventually([&] { return flood.held.load(); })) << "sent " << flood.sent.load();
    EXPECT_LT(flood.sent.load(), kHeldBackBound) << "the tunnel buffered what the reader did not take";
    std::string how;
    // Room for all of it up front: regrowing a string of tens of MiB under load stops the reader for
    // longer than the tunnel lets a local reader stall.
    auto rest = read_all(s.fd, &how, flood.total);
    EXPECT_EQ(how, "eof") << t.status().last_error.value_or("no tunnel error");
    auto got = first + rest;
    // Must hold before the scan below, which checks the received bytes alone and would not notice
    // a stream that ended early.
    ASSERT_EQ(got.size(), flood.total);
    std::size_t wrong = 0;
    // Stops at the first byte that differs, so a failure prints the index where the stream went
    // wrong.
    while (wrong < got.size() && got[wrong] == pattern_byte(wrong))
        ++wrong;
    EXPECT_EQ(wrong, got.size()) << "bytes lost, doubled or reordered from here";
    ::shutdown(s.fd, SHUT_WR); // the local program's end too: the connection is complete
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 0; }));
    EXPECT_FALSE(t.status().last_error);
}

TEST_F(IntegrationTunnels, AReaderThatStopsIsCutOffAfterFiveSecondsAndTheSessionGoesOn) {
    // A total of 0 sends without end, so the stream cannot finish by itself and the cut must come
    // from the tunnel.
    Flood flood(0);
    Destination dest([&](int c) { flood.serve(c); });
    auto& t = fixed(dest.port());
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    ASSERT_TRUE(eventually([&] { return flood.held.load(); })) << "sent " << flood.sent.load();
    auto held_at = std::chrono::steady_clock::now();
    EXPECT_LT(flood.sent.load(), kHeldBackBound);
    // Given 15 seconds, since the tunnel has to wait out its own limit for the stalled write
    // before it drops the connection.
    ASSERT_TRUE(eventually([&] { return t.status().active_connections == 0; }, 15'000));
    // Less than five seconds is accepted because held_at is late: the flood reports itself held
    // 300 ms after its socket filled, and the local write may have stalled before that.
    EXPECT_GE(std::chrono::steady_clock::now() - held_at, std::chrono::milliseconds(4000))
        << "cut off before the local write's bound";
    EXPECT_EQ(t.status().last_error.value_or(""), "Local forwarded reader stopped accepting data");
    std::string how;
    // What had already reached this socket may be read first. What counts is how the stream ends.
    read_all(s.fd, &how);
    EXPECT_EQ(how, "reset") << "a stream cut short must not look complete";
    EXPECT_TRUE(t.status().listening);
    EXPECT_FALSE(session->is_closed());
}
