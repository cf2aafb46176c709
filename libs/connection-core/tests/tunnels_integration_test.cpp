// Local and SOCKS tunnels through the real OpenSSH server of tests/harness/sshd, to destinations on
// loopback that this test runs itself.
#include "support/harness.hpp"
#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

namespace {

// ---- plain blocking sockets with time-outs, as a local program would use them ----

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1)
        : fd(f) {}
    Fd(Fd&& o) noexcept
        : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

void set_timeouts(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

Fd connect_to(std::uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    set_timeouts(s.fd);
    auto a = loopback(port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return Fd();
    return s;
}

void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads to the end of the stream; `how` tells how it ended: "eof", "reset" or the error.
std::string read_all(int fd, std::string* how = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (how)
            *how = n == 0 ? "eof" : errno == ECONNRESET ? "reset" : std::strerror(errno);
        return out;
    }
}

std::string read_exactly(int fd, std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        auto got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// A destination on loopback: each accepted connection is handed to `serve` on a thread of its own.
class Destination {
public:
    explicit Destination(std::function<void(int)> serve)
        : serve_(std::move(serve)) {
        listener_ = Fd(::socket(AF_INET, SOCK_STREAM, 0));
        int one = 1;
        ::setsockopt(listener_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto a = loopback(0);
        ::bind(listener_.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_.fd, 64);
        socklen_t len = sizeof a;
        ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                int c = ::accept(listener_.fd, nullptr, nullptr);
                if (c < 0)
                    return;
                set_timeouts(c);
                std::lock_guard lock(mutex_);
                workers_.emplace_back([this, c] {
                    serve_(c);
                    ::close(c);
                });
            }
        });
    }
    ~Destination() {
        ::shutdown(listener_.fd, SHUT_RDWR);
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& w : workers_)
            w.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::function<void(int)> serve_;
    Fd listener_;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

std::uint16_t closed_port() {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = loopback(0);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port); // nothing listens once `s` is closed
}

// `python3 -m http.server` serving one file from a fresh directory.
class HttpServer {
public:
    HttpServer() {
        dir_ = std::filesystem::temp_directory_path() / ("tunnel-http-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "page.txt") << "the page through the tunnel\n";
        port_ = closed_port();
        pid_ = ::fork();
        if (pid_ == 0) {
            auto port = std::to_string(port_);
            auto dir = dir_.string();
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
                     "--directory", dir.c_str(), nullptr);
            ::_exit(127);
        }
        // Python's start-up is slow on a busy machine.
        for (int i = 0; i < 600; ++i) {
            if (connect_to(port_).fd >= 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~HttpServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }
    std::uint16_t port() const { return port_; }

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    ::pclose(p);
    return out;
}

template <class Pred> bool eventually(Pred pred, int ms = 10'000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

} // namespace

class IntegrationTunnels : public ::testing::Test {
protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SSHD();
        auto o = open(runner, fixture_request(), password(env("SSHD_PASSWORD")),
                      std::make_shared<FixedTrust>(true));
        ASSERT_TRUE(o.session) << o.chain;
        session = o.session;
    }
    void TearDown() override {
        tunnels.clear();
        if (session)
            runner.run(session->close());
    }

    tunnels::LocalTunnel& open_tunnel(std::optional<std::pair<std::string, std::uint16_t>> destination) {
        tunnels.push_back(runner.run(tunnels::local_tunnel(session, 0, std::move(destination))));
        return *tunnels.back();
    }
    tunnels::LocalTunnel& fixed(std::uint16_t port) {
        return open_tunnel(std::pair{std::string("127.0.0.1"), port});
    }
    void close(tunnels::LocalTunnel& t) { runner.run(t.close()); }

    Runner runner;
    std::shared_ptr<session::Session> session;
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
    auto page = run_command("curl -sf --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/page.txt");
    EXPECT_EQ(page, "the page through the tunnel\n") << t.status().last_error.value_or("");
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 0; }));
    EXPECT_FALSE(t.status().last_error);
}

TEST_F(IntegrationTunnels, SocksTunnelServesCurlWithServerSideNames) {
    HttpServer http;
    auto& t = open_tunnel(std::nullopt);
    auto page = run_command(
        "curl -sf --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(t.address().port()) +
        " http://localhost:" + std::to_string(http.port()) + "/page.txt");
    EXPECT_EQ(page, "the page through the tunnel\n");
}

TEST_F(IntegrationTunnels, LocalSideHalfCloseStillDeliversTheServersAnswer) {
    Destination dest([](int c) {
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
    EXPECT_EQ(read_all(s.fd, &how), "after your end: ping");
    EXPECT_EQ(how, "eof") << "a complete stream ends with FIN";
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 0; }));
    EXPECT_FALSE(t.status().last_error);
}

TEST_F(IntegrationTunnels, ServerSideEndHalfClosesTheLocalSocketWhichCanStillSend) {
    std::string received;
    std::mutex m;
    Destination dest([&](int c) {
        ::send(c, "hello", 5, MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        auto got = read_all(c);
        std::lock_guard lock(m);
        received = got;
    });
    auto& t = fixed(dest.port());
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    std::string how;
    EXPECT_EQ(read_all(s.fd, &how), "hello");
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
    auto& t = fixed(closed_port());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto s = connect_to(t.address().port());
        ASSERT_GE(s.fd, 0);
        EXPECT_EQ(read_all(s.fd), "");
        EXPECT_TRUE(eventually([&] { return t.status().last_error.has_value(); }));
        EXPECT_EQ(t.status().last_error.value_or(""),
                  "Server refused or could not open the forwarding channel");
        EXPECT_TRUE(t.status().listening);
    }
    EXPECT_FALSE(session->is_closed());
}

TEST_F(IntegrationTunnels, SocksClientOfARefusedChannelGetsTheGeneralFailureReply) {
    auto& t = open_tunnel(std::nullopt);
    auto port = closed_port();
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    std::string request{'\x05',
                        '\x01',
                        '\x00',
                        '\x05',
                        '\x01',
                        '\x00',
                        '\x01',
                        '\x7f',
                        '\x00',
                        '\x00',
                        '\x01',
                        static_cast<char>(port >> 8),
                        static_cast<char>(port & 0xFF)};
    send_text(s.fd, request);
    EXPECT_EQ(read_all(s.fd), std::string("\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12));
    EXPECT_EQ(t.status().last_error.value_or(""), "Server refused or could not open the forwarding channel");
    EXPECT_TRUE(t.status().listening);
}

TEST_F(IntegrationTunnels, ClosingWithLiveConnectionsDrainsAndResetsThem) {
    Destination dest([](int c) {
        char buf[256];
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
    });
    auto& t = fixed(dest.port());
    std::vector<Fd> live;
    for (int i = 0; i < 3; ++i) {
        live.push_back(connect_to(t.address().port()));
        send_text(live.back().fd, "busy");
    }
    ASSERT_TRUE(eventually([&] { return t.status().active_connections == 3; }));
    auto began = std::chrono::steady_clock::now();
    close(t);
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, std::chrono::seconds(20));
    auto status = t.status();
    EXPECT_FALSE(status.listening);
    EXPECT_EQ(status.active_connections, 0u);
    EXPECT_FALSE(status.last_error);
    for (auto& s : live) {
        std::string how;
        read_all(s.fd, &how);
        EXPECT_EQ(how, "reset") << "a stream cut short by the close must not look complete";
    }
    EXPECT_LT(connect_to(t.address().port()).fd, 0) << "the port no longer listens";
    close(t); // a second close returns at once
    EXPECT_FALSE(session->is_closed());
}

TEST_F(IntegrationTunnels, SeventeenthForwardedConnectionIsRefusedAndTheOthersGoOn) {
    Destination echo([](int c) {
        char buf[256];
        for (;;) {
            auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
    });
    // Across two tunnels of the session: the limit is the session's.
    auto& a = fixed(echo.port());
    auto& b = fixed(echo.port());
    std::vector<Fd> held;
    for (int i = 0; i < 16; ++i) {
        held.push_back(connect_to((i % 2 ? a : b).address().port()));
        send_text(held.back().fd, "x");
        ASSERT_EQ(read_exactly(held.back().fd, 1), "x") << "connection " << i;
    }
    auto extra = connect_to(b.address().port());
    ASSERT_GE(extra.fd, 0);
    EXPECT_EQ(read_all(extra.fd), "");
    EXPECT_EQ(b.status().last_error.value_or(""), "Sixteen forwarding connections are already active");
    EXPECT_FALSE(a.status().last_error);
    EXPECT_EQ(a.status().active_connections + b.status().active_connections, 16u);
    for (auto& s : held) {
        send_text(s.fd, "y");
        EXPECT_EQ(read_exactly(s.fd, 1), "y");
    }
}

TEST_F(IntegrationTunnels, FifthListenerOfASessionIsRefused) {
    for (int i = 0; i < 4; ++i)
        open_tunnel(std::nullopt);
    try {
        runner.run(tunnels::local_tunnel(session, 0, std::nullopt));
        FAIL() << "a fifth listener opened";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Four tunnel listeners are already open");
    }
    tunnels.back()->cancel(); // a stopping listener still counts until it has ended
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
    EXPECT_EQ(session->listener_permits().available(), 3u);
}

TEST_F(IntegrationTunnels, SocksClientThatStopsAfterItsGreetingIsDroppedAfterFiveSeconds) {
    auto& t = open_tunnel(std::nullopt);
    auto s = connect_to(t.address().port());
    ASSERT_GE(s.fd, 0);
    auto began = std::chrono::steady_clock::now();
    send_text(s.fd, std::string("\x05\x01\x00", 3));
    EXPECT_EQ(read_all(s.fd), std::string("\x05\x00", 2)) << "the method selection and no reply";
    auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(t.status().last_error.value_or(""), "SOCKS request rejected or timed out");
    EXPECT_TRUE(eventually([&] { return t.status().active_connections == 0; }));
}

TEST_F(IntegrationTunnels, ManyMegabytesEachWayArriveWholeAndInOrder) {
    Destination echo([](int c) {
        char buf[65536];
        for (;;) {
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
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::thread writer([&] {
        send_text(s.fd, payload);
        ::shutdown(s.fd, SHUT_WR);
    });
    std::string how;
    auto back = read_all(s.fd, &how);
    writer.join();
    EXPECT_EQ(back.size(), payload.size());
    EXPECT_TRUE(back == payload) << "bytes lost, doubled or reordered";
    EXPECT_EQ(how, "eof");
}
