#pragma once

#include <system_error>
#include <utility>

namespace tolvane::connection_core::session {

// Owns a duplicate of the connection's TCP socket so that the connection can be forced down from outside
// libssh. Releasing it shuts the socket down (ignoring errors) and closes the duplicate.
class SocketGuard {
public:
    SocketGuard() = default;
    explicit SocketGuard(int fd) noexcept
        : fd_(fd) {}
    SocketGuard(SocketGuard&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    SocketGuard& operator=(SocketGuard&& other) noexcept;
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    ~SocketGuard() { reset(); }

    // Shuts the socket down in both directions; the operating system's result.
    std::error_code shutdown() const noexcept;
    int fd() const noexcept { return fd_; }

private:
    void reset() noexcept;
    int fd_ = -1;
};

} // namespace tolvane::connection_core::session
