// Our tunnels beside OpenSSH's own forwarding (ssh -L, -D, -R) on the sshd fixture, in one run; see
// README.md.
#include "tolvane/bench/fixture.hpp"
#include "tolvane/bench/openssh.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/session/session.hpp"
#include "tolvane/connection_core/tunnels/remote.hpp"
#include "tolvane/connection_core/tunnels/tunnels.hpp"
#include "tolvane/testing/delay_relay.hpp"
#include "tolvane/testing/loopback_listener.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace tolvane;
using namespace tolvane::connection_core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kGiB = 1024ull * 1024 * 1024;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int connect_to(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

std::uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    auto a = loopback(0);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A server on loopback; each connection is served on a thread of its own.
class Server {
public:
    explicit Server(std::function<void(int)> serve)
        : serve_(std::move(serve)) {}
    std::uint16_t port() const { return listener_.port(); }

private:
    void accepted(int c) {
        std::thread([this, c] {
            serve_(c);
            ::close(c);
        }).detach();
    }

    std::function<void(int)> serve_;
    // Last: it accepts as soon as it is made.
    tolvane::testing::LoopbackListener listener_{[this](int c) { accepted(c); }, 128};
};

// Reads the first line: how many bytes to send back, then sends them and closes.
void byte_source(int c) {
    std::string line;
    char ch;
    while (::recv(c, &ch, 1, 0) == 1 && ch != '\n')
        line += ch;
    std::size_t left = std::stoull(line.empty() ? "0" : line);
    static const std::vector<char> block(256 * 1024, 'x');
    while (left > 0) {
        auto n = ::send(c, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        left -= static_cast<std::size_t>(n);
    }
}

// The SOCKS5 greeting and CONNECT request for 127.0.0.1:`target`, sent at once.
std::vector<unsigned char> socks_connect(std::uint16_t target) {
    return {5,
            1,
            0,
            5,
            1,
            0,
            1,
            127,
            0,
            0,
            1,
            static_cast<unsigned char>(target >> 8),
            static_cast<unsigned char>(target & 0xFF)};
}

// Reads the method selection and the reply (12 bytes); true when the proxy connected.
bool socks_connected(int s) {
    unsigned char reply[12];
    std::size_t have = 0;
    while (have < sizeof reply) {
        auto n = ::recv(s, reply + have, sizeof reply - have, 0);
        if (n <= 0)
            return false;
        have += static_cast<std::size_t>(n);
    }
    return reply[3] == 0;
}

// Where a transfer's connections go: straight to `port`, or through the SOCKS proxy on `port` to the
// byte source on `socks_target`.
struct Route {
    std::uint16_t port = 0;
    std::uint16_t socks_target = 0;
};

// Asks a byte source (through `route`) for `bytes` and reads them all.
std::size_t pull(Route route, std::size_t bytes) {
    int s = connect_to(route.port);
    if (s < 0)
        return 0;
    if (route.socks_target != 0) {
        auto req = socks_connect(route.socks_target);
        ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
        if (!socks_connected(s)) {
            ::close(s);
            return 0;
        }
    }
    auto ask = std::to_string(bytes) + "\n";
    ::send(s, ask.data(), ask.size(), MSG_NOSIGNAL);
    std::vector<char> buf(256 * 1024);
    std::size_t got = 0;
    for (;;) {
        auto n = ::recv(s, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(s);
    return got;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How long the forwarded connections of one measurement take to close and give back their permits (the
// session allows 16 at once) before the next begins: a few round trips through the relay.
Clock::duration settle_time{};

// `total` bytes from the source behind `route`, over `streams` parallel connections; seconds taken.
double transfer(Route route, std::size_t total, int streams) {
    std::this_thread::sleep_for(settle_time);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    std::atomic<std::size_t> got{0};
    for (int i = 0; i < streams; ++i)
        threads.emplace_back([&] { got += pull(route, total / static_cast<std::size_t>(streams)); });
    for (auto& t : threads)
        t.join();
    auto took = seconds_since(start);
    if (got.load() != total / static_cast<std::size_t>(streams) * static_cast<std::size_t>(streams))
        throw std::runtime_error("short transfer: " + std::to_string(got.load()) + " bytes");
    return took;
}

// One SOCKS5 CONNECT to 127.0.0.1:`target`, one byte there and back.
bool socks_round_trip(std::uint16_t proxy, std::uint16_t target) {
    int s = connect_to(proxy);
    if (s < 0)
        return false;
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto req = socks_connect(target);
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    bool ok = socks_connected(s);
    if (ok) {
        ::send(s, "x", 1, MSG_NOSIGNAL);
        char back;
        ok = ::recv(s, &back, 1, 0) == 1;
    }
    ::close(s);
    return ok;
}

double socks_requests_per_second(std::uint16_t proxy, std::uint16_t target, int requests) {
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i)
        if (!socks_round_trip(proxy, target))
            throw std::runtime_error("SOCKS request failed");
    return requests / seconds_since(start);
}

void echo(int c) {
    char buf[4096];
    for (;;) {
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
}

// OpenSSH's client holding one forward open for the duration of a measurement.
class OpenSsh {
public:
    OpenSsh(const std::map<std::string, std::string>& env, const std::string& flag,
            const std::string& forward, std::uint16_t ready_port) {
        std::vector<std::string> argv = bench::openssh("ssh", env.at("SSHD_KEY_ED25519"));
        argv.insert(argv.end(), {"-N", "-q", "-o", "ExitOnForwardFailure=yes", "-p", env.at("SSHD_PORT"),
                                 flag, forward, env.at("SSHD_USER") + "@" + env.at("SSHD_HOST")});
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, "ssh", nullptr, nullptr, args.data(), environ) != 0)
            throw std::runtime_error("ssh could not be started");
        for (int i = 0; i < 400; ++i) {
            int s = connect_to(ready_port);
            if (s >= 0) {
                ::close(s);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("ssh " + flag + " did not start listening");
    }
    ~OpenSsh() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class AlwaysTrust : public session::TrustProvider {
public:
    boost::asio::awaitable<bool> verify(session::ServerKey) override { co_return true; }
};

template <class T> T run(async::Runtime& rt, boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(rt.executor(), std::move(op), boost::asio::use_future).get();
}

// CPU time a thread (or a single-threaded process) has run, in seconds, from the scheduler's count.
double cpu_seconds(pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1e9;
}

// The run time's one task thread: where all of our tunnels' work happens.
pid_t task_thread(async::Runtime& rt) {
    std::promise<pid_t> tid;
    boost::asio::post(rt.executor(), [&] { tid.set_value(static_cast<pid_t>(::gettid())); });
    return tid.get_future().get();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One line of the report: ours and OpenSSH's figures of every round, as rates (higher is faster), and
// for transfers the CPU time the forwarding side spent per MiB (our task thread; the ssh process).
struct Line {
    Line(std::string what, const char* unit)
        : what(std::move(what))
        , unit(unit) {}
    std::string what;
    const char* unit;
    std::vector<double> ours, theirs;
    std::vector<double> ours_cpu, theirs_cpu;
};

void report(const Line& line) {
    auto ours = median(line.ours), theirs = median(line.theirs);
    std::printf("%-46s ours %8.1f %-5s ssh %8.1f %-5s ours/ssh %.2f", line.what.c_str(), ours, line.unit,
                theirs, line.unit, ours / theirs);
    if (!line.ours_cpu.empty()) {
        auto ours_cpu = median(line.ours_cpu), theirs_cpu = median(line.theirs_cpu);
        std::printf("   CPU ms/MiB ours %.2f ssh %.2f ssh/ours %.2f", ours_cpu * 1e3, theirs_cpu * 1e3,
                    theirs_cpu / ours_cpu);
    }
    std::printf("\n");
}

std::size_t bench_bytes() {
    const char* mib = std::getenv("TUNNEL_BENCH_MIB");
    return mib ? std::stoull(mib) * 1024 * 1024 : kGiB;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::set<std::string> kinds;
    for (int i = 2; i < argc; ++i)
        kinds.insert(argv[i]);
    if (kinds.empty())
        kinds = {"local", "socks", "remote", "requests"};
    auto wanted = [&](const char* kind) {
        return kinds.count(kind) > 0;
    };
    auto env = tolvane::bench::load_sshd_env("tunnel-bench");
    // With TUNNEL_BENCH_DELAY_MS both clients reach the server through a relay that holds every chunk that
    // long in each direction (a round trip of twice that).
    std::unique_ptr<testing::DelayRelay> relay;
    if (const char* delay = std::getenv("TUNNEL_BENCH_DELAY_MS"); delay && std::atoi(delay) > 0) {
        relay =
            std::make_unique<testing::DelayRelay>(static_cast<std::uint16_t>(std::stoul(env.at("SSHD_PORT"))),
                                                  std::chrono::milliseconds(std::atoi(delay)));
        env["SSHD_PORT"] = std::to_string(relay->port());
        settle_time = std::chrono::milliseconds(10 * std::atoi(delay));
        std::printf("round trip %d ms through the relay\n", 2 * std::atoi(delay));
    }
    // One task thread, as the application runs its run time.
    async::Runtime rt(1, 2);

    session::Request request;
    request.address = env.at("SSHD_HOST");
    request.port = static_cast<std::uint16_t>(std::stoul(env.at("SSHD_PORT")));
    request.username = env.at("SSHD_USER");
    session::Authentication auth =
        session::KeyAuthentication{SecretString(bench::read_file(env.at("SSHD_KEY_ED25519"))), std::nullopt};
    session::OpenOptions options;
    options.config.ciphers = {"chacha20-poly1305@openssh.com"};
    options.config.key_exchange = {"curve25519-sha256"};
    auto s =
        run(rt, session::Session::open_with_cancel(request, std::move(auth), std::make_shared<AlwaysTrust>(),
                                                   async::CancellationToken{}, options));

    Server source(byte_source);
    Server echo_server(echo);
    const auto bytes = bench_bytes();
    const double mib = static_cast<double>(bytes) / (1024 * 1024);
    auto size = std::to_string(bytes / (1024 * 1024)) + " MiB";

    Line local_one{size + " through a local tunnel (ssh -L)", "MiB/s"};
    Line local_par{size + " over 16 local connections (ssh -L)", "MiB/s"};
    Line socks_one{size + " through SOCKS (ssh -D)", "MiB/s"};
    Line socks_par{size + " over 16 SOCKS connections (ssh -D)", "MiB/s"};
    Line remote_one{size + " through a remote forward (ssh -R)", "MiB/s"};
    Line remote_par{size + " over 16 remote connections (ssh -R)", "MiB/s"};
    Line requests{"short SOCKS requests (ssh -D)", "req/s"};
    const int socks_requests = 300;
    const pid_t our_thread = task_thread(rt);
    // Both stream counts through one forward, whose work runs on `worker`. Ours first waits for `idle`: the
    // connections of the last transfer give their permits back only after the closing handshake, and a
    // 17th connection of the session would be refused.
    auto both = [&](Route route, Line& one, Line& par, pid_t worker, std::function<bool()> idle = {}) {
        bool ours = worker == our_thread;
        for (auto [line, streams] : {std::pair{&one, 1}, std::pair{&par, 16}}) {
            for (int i = 0; idle && !idle() && i < 1000; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto cpu = cpu_seconds(worker);
            auto took = transfer(route, bytes, streams);
            cpu = cpu_seconds(worker) - cpu;
            (ours ? line->ours : line->theirs).push_back(mib / took);
            (ours ? line->ours_cpu : line->theirs_cpu).push_back(cpu / mib);
        }
    };
    for (int r = 0; r < rounds; ++r) {
        if (wanted("local")) {
            {
                auto local =
                    run(rt, tunnels::local_tunnel(s, 0, std::pair{std::string("127.0.0.1"), source.port()}));
                both({local->address().port(), 0}, local_one, local_par, our_thread,
                     [&] { return local->status().active_connections == 0; });
                run(rt, local->close());
            }
            auto port = free_port();
            OpenSsh ssh(env, "-L", std::to_string(port) + ":127.0.0.1:" + std::to_string(source.port()),
                        port);
            both({port, 0}, local_one, local_par, ssh.pid());
        }
        if (wanted("socks")) {
            {
                auto socks = run(rt, tunnels::local_tunnel(s, 0, std::nullopt));
                both({socks->address().port(), source.port()}, socks_one, socks_par, our_thread,
                     [&] { return socks->status().active_connections == 0; });
                run(rt, socks->close());
            }
            auto port = free_port();
            OpenSsh ssh(env, "-D", std::to_string(port), port);
            both({port, source.port()}, socks_one, socks_par, ssh.pid());
        }
        if (wanted("remote")) {
            {
                auto remote = run(rt, tunnels::remote_tunnel(s, boost::asio::ip::make_address("127.0.0.1"), 0,
                                                             "127.0.0.1", source.port(), false));
                both({remote->address().port(), 0}, remote_one, remote_par, our_thread,
                     [&] { return remote->status().active_connections == 0; });
                run(rt, remote->close());
            }
            auto port = free_port();
            OpenSsh ssh(env, "-R", std::to_string(port) + ":127.0.0.1:" + std::to_string(source.port()),
                        port);
            both({port, 0}, remote_one, remote_par, ssh.pid());
        }
        if (wanted("requests")) {
            {
                auto socks = run(rt, tunnels::local_tunnel(s, 0, std::nullopt));
                requests.ours.push_back(
                    socks_requests_per_second(socks->address().port(), echo_server.port(), socks_requests));
                run(rt, socks->close());
            }
            auto port = free_port();
            OpenSsh ssh(env, "-D", std::to_string(port), port);
            requests.theirs.push_back(socks_requests_per_second(port, echo_server.port(), socks_requests));
        }
    }
    run(rt, s->close());

    std::printf(
        "tunnel-bench: medians of %d rounds, chacha20-poly1305, curve25519-sha256, loopback, one task "
        "thread; ours/ssh above 1 is faster\n",
        rounds);
    for (auto* line : {&local_one, &local_par, &socks_one, &socks_par, &remote_one, &remote_par, &requests})
        if (!line->ours.empty())
            report(*line);
    return 0;
}
