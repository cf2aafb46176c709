// The vault's sync operation: a lock while a request hangs cancels the operation at once and keeps what it
// saved before.
#include "../app_fixture.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::app {
namespace {

using namespace std::chrono_literals;

// A loopback server that accepts connections and never answers: a request to it hangs in its TLS handshake.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (held_ >= 0)
            ::close(held_);
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Waits for the client's connection; false after `limit`.
    bool accept_within(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return false;
        held_ = ::accept(fd_, nullptr, nullptr);
        return held_ >= 0;
    }

private:
    int fd_ = -1;
    int held_ = -1;
    std::uint16_t port_ = 0;
};

TEST(sync_operation, ALockCancelsARunningActionAndTheMarkerStillRises) {
    test::TempDir dir;
    test::Harness h(dir.path());
    h.ok("vault_create", R"({"password":"correct horse battery"})");
    SilentServer server;
    const std::string server_url = "https://127.0.0.1:" + std::to_string(server.port());
    h.ok("sync_configure",
         R"({"configuration":{"server":")" + server_url + R"(","caPem":"","accountName":"alice"}})");
    const std::string before = h.ok("sync_status");
    const std::uint64_t marker = h.application().bridge().sync_marker().load();

    auto action = std::async(std::launch::async, [&] {
        return h.call("sync_action", R"({"action":{"kind":"password","password":"long enough password"}})");
    });
    // The operation holds the vault mutex from before its request until it ends.
    ASSERT_TRUE(server.accept_within(20s));
    h.ok("vault_lock");
    ASSERT_EQ(action.wait_for(5s), std::future_status::ready) << "the lock did not cancel the request";
    const Outcome outcome = action.get();
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.text(), "Vault locked; sync cancelled");
    EXPECT_EQ(h.application().bridge().sync_marker().load(), marker + 1);

    h.ok("vault_unlock", test::unlock_args("correct horse battery", false));
    EXPECT_EQ(h.ok("sync_status"), before);
}

} // namespace
} // namespace tolvane::app
