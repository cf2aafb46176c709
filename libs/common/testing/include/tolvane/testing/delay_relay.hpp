#pragma once

// A TCP relay on loopback that delays what it passes on, for benchmarks and tests of a link with a real round
// trip.

#include "tolvane/testing/loopback_listener.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tolvane::testing {

// A TCP relay on 127.0.0.1 that holds every chunk for `delay` in each direction before passing it on, so a
// round trip takes at least twice that.
class DelayRelay {
public:
    DelayRelay(std::uint16_t target, std::chrono::microseconds delay)
        : target_(target)
        , delay_(delay) {}
    std::uint16_t port() const { return listener_.port(); }

private:
    struct Pipe {
        std::mutex m;
        std::condition_variable cv;
        std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> q;
        bool ended = false;
    };
    // Connects each client to the target and pumps both ways; the pumps outlive the relay.
    void relay(int client) {
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(target_);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        // A link passes each packet on as it comes; Nagle's wait on the relay's own sockets would hold a
        // small chunk back until the last one is acknowledged, which no router does.
        int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        direction(client, server);
        direction(server, client);
    }
    void direction(int from, int to) {
        auto pipe = std::make_shared<Pipe>();
        auto delay = delay_;
        std::thread([pipe, from, delay] {
            char buf[65536];
            for (;;) {
                auto n = ::read(from, buf, sizeof buf);
                std::lock_guard l(pipe->m);
                if (n <= 0) {
                    pipe->ended = true;
                    pipe->cv.notify_all();
                    return;
                }
                pipe->q.emplace_back(std::chrono::steady_clock::now() + delay,
                                     std::string(buf, static_cast<std::size_t>(n)));
                pipe->cv.notify_all();
            }
        }).detach();
        std::thread([pipe, to] {
            for (;;) {
                std::unique_lock l(pipe->m);
                pipe->cv.wait(l, [&] { return !pipe->q.empty() || pipe->ended; });
                if (pipe->q.empty()) {
                    ::shutdown(to, SHUT_WR);
                    return;
                }
                auto [due, data] = std::move(pipe->q.front());
                pipe->q.pop_front();
                l.unlock();
                std::this_thread::sleep_until(due);
                for (std::size_t done = 0; done < data.size();) {
                    auto n = ::write(to, data.data() + done, data.size() - done);
                    if (n <= 0)
                        return;
                    done += static_cast<std::size_t>(n);
                }
            }
        }).detach();
    }

    std::uint16_t target_;
    std::chrono::microseconds delay_;
    // Last: it accepts as soon as it is made.
    testing::LoopbackListener listener_{[this](int client) { relay(client); }, 16};
};

} // namespace tolvane::testing
