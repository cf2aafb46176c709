#pragma once

// What a local program does with plain blocking sockets, for the forwarding tests: connect, send, read
// to the end (telling a FIN from a reset), destinations on loopback, an HTTP server, shell commands.

#include "tolvane/testing/loopback_listener.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tolvane::connection_core::testing {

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

inline void set_timeouts(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline Fd connect_to(std::uint16_t port) {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    set_timeouts(s.fd);
    auto a = loopback(port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return Fd();
    return s;
}

inline void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads to the end of the stream; `how` tells how it ended: "eof", "reset" or the error.
// `expected` reserves room for that many bytes, so a reader of a long stream never stops to regrow.
inline std::string read_all(int fd, std::string* how = nullptr, std::size_t expected = 0) {
    std::string out;
    out.reserve(expected);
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

inline std::string read_exactly(int fd, std::size_t n) {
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
        : serve_(std::move(serve)) {}
    ~Destination() {
        listener_.stop();
        std::lock_guard lock(mutex_);
        for (auto& w : workers_)
            w.join();
    }
    std::uint16_t port() const { return listener_.port(); }

private:
    void accepted(int c) {
        set_timeouts(c);
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, c] {
            serve_(c);
            ::close(c);
        });
    }

    std::function<void(int)> serve_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    // Last: it accepts as soon as it is made.
    tolvane::testing::LoopbackListener listener_{[this](int c) { accepted(c); }, 64};
};

// What a destination does with each connection: read until the peer ends it, or send back what it reads.
inline void drain_connection(int c) {
    char buf[256];
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
}
inline void echo_connection(int c) {
    char buf[4096];
    for (;;) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
}

// `count` connections to `port`, each with a few bytes sent and left open.
inline std::vector<Fd> busy_connections(std::uint16_t port, int count) {
    std::vector<Fd> live;
    for (int i = 0; i < count; ++i) {
        live.push_back(connect_to(port));
        send_text(live.back().fd, "busy");
    }
    return live;
}

// A SOCKS5 client's greeting (no authentication) and its CONNECT to 127.0.0.1:`port`, sent in one go.
inline std::string socks_connect_request(std::uint16_t port) {
    return std::string{'\x05',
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
}
// The proxy's answer when the channel is refused: no authentication, then "general failure".
inline const std::string kSocksGeneralFailure{"\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12};

// A loopback port bound to a socket of its own.
inline std::pair<Fd, std::uint16_t> bound_port() {
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = loopback(0);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    return {std::move(s), ntohs(a.sin_port)};
}

// A port for a server started next to bind: free once the probing socket is closed.
inline std::uint16_t free_port() {
    return bound_port().second;
}

// A port every connection to is refused for as long as this lives. It stays bound, never listening: a
// port merely free when picked is handed out again to whatever binds port 0 next (other tests, the
// server's own forwarding listeners, a connection's own end), and a connection to it would be answered.
class RefusedPort {
public:
    RefusedPort() {
        auto [fd, port] = bound_port();
        socket_ = std::move(fd);
        port_ = port;
    }
    std::uint16_t port() const { return port_; }

private:
    Fd socket_;
    std::uint16_t port_ = 0;
};

// `python3 -m http.server` serving one file from a fresh directory.
class HttpServer {
public:
    HttpServer() {
        std::ofstream(dir_.path() / "page.txt") << "the page through the tunnel\n";
        port_ = free_port();
        pid_ = ::fork();
        if (pid_ == 0) {
            auto port = std::to_string(port_);
            auto dir = dir_.path().string();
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
    }
    std::uint16_t port() const { return port_; }

private:
    tolvane::testing::TempDir dir_{"tunnel-http-"};
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

inline std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, p))
        out.append(buf, n);
    ::pclose(p);
    return out;
}

template <class Pred> inline bool eventually(Pred pred, int ms = 10'000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

} // namespace tolvane::connection_core::testing
