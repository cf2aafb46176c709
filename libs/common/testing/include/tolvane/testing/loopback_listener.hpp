#pragma once

// A TCP listener on 127.0.0.1 for the peers of tests and the relays of benchmarks.

#include <arpa/inet.h>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tolvane::testing {

// Listens on a port the system picks; each accepted connection goes to `on_accept`, on the listener's
// own thread, which owns it from then on. Stops accepting when stopped or destroyed.
class LoopbackListener {
public:
    explicit LoopbackListener(std::function<void(int)> on_accept, int backlog = 64)
        : on_accept_(std::move(on_accept)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, backlog);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                on_accept_(c);
            }
        });
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener() {
        stop();
        ::close(fd_);
    }

    // Ends the accept loop (shutting a listening socket down wakes its accept) and waits for it.
    void stop() {
        if (!thread_.joinable())
            return;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::function<void(int)> on_accept_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace tolvane::testing
