#pragma once

// Helpers of the connection manager's tests: an application with an open vault, the sshd fixture's
// settings by key, loopback peers that refuse or never answer, and polling of the slot rows.

#include "../app_fixture.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/testing/fixtures.hpp"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tolvane::app::test {

// The sshd fixture's setting `key`.
inline std::string fixture(const std::string& key) {
    return tolvane::testing::sshd_settings().at(key);
}

// A loopback listener that completes TCP connections (the kernel's backlog) and never speaks, or, once
// closed, a port where nothing listens.
class LoopbackPort {
public:
    LoopbackPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackPort() { stop(); }
    void stop() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

inline std::string quote(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

inline std::string password_credential(std::string_view secret) {
    return R"({"kind":"password","secret":)" + quote(secret) + R"(,"passphrase":""})";
}

inline std::string quick_args(std::uint16_t port, std::string_view username, const std::string& credential) {
    return R"({"target":{"address":"127.0.0.1","port":)" + std::to_string(port) + R"(,"username":)" +
           quote(username) + R"(},"credential":)" + credential + "}";
}

inline std::string id_args(std::string_view id) {
    return R"({"id":)" + quote(id) + "}";
}

// An application on a fresh directory with a vault created and open.
class OpenVault {
public:
    explicit OpenVault(ApplicationOptions options = {})
        : harness(dir.path(), std::move(options)) {
        harness.ok("vault_create", R"({"password":"correct horse battery"})");
    }
    // Sessions still open when the run time stops would stay parked in their queues: close them first.
    ~OpenVault() { run(application().connections().close_all()); }

    Application& application() { return harness.application(); }

    template <class T> T run(Awaitable<T> op) {
        return boost::asio::co_spawn(application().runtime().executor(), std::move(op),
                                     boost::asio::use_future)
            .get();
    }

    std::string quick(std::uint16_t port, const std::string& credential) {
        auto reply = json::parse(harness.ok("session_quick_start", quick_args(port, "tester", credential)));
        return reply.get<std::string>();
    }
    std::string quick_to_fixture() {
        auto reply = json::parse(
            harness.ok("session_quick_start",
                       quick_args(static_cast<std::uint16_t>(std::stoul(fixture("SSHD_PORT"))),
                                  fixture("SSHD_USER"), password_credential(fixture("SSHD_PASSWORD")))));
        return reply.get<std::string>();
    }

    json::Value row(const std::string& id) {
        auto rows = json::parse(harness.ok("session_views"));
        for (auto& row : rows)
            if (row["id"] == id)
                return row;
        return nullptr;
    }

    // The slot's row once its status is `status` (the test fails after 30 s).
    json::Value wait_status(const std::string& id, std::string_view status) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        json::Value last;
        while (std::chrono::steady_clock::now() < deadline) {
            last = row(id);
            if (last.is_object() && last["status"] == status)
                return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "slot never became " << status << ": " << json::dump(last);
        return last;
    }

    std::string decide(const std::string& id, const std::string& fingerprint, bool allow, bool remember,
                       bool replace) {
        std::string args = R"({"id":)" + quote(id) + R"(,"fingerprint":)" + quote(fingerprint) +
                           R"(,"allow":)" + (allow ? "true" : "false") + R"(,"remember":)" +
                           (remember ? "true" : "false") + R"(,"replace":)" + (replace ? "true" : "false") +
                           "}";
        auto outcome = harness.call("session_decide", args);
        return outcome.ok() ? std::string("ok") : std::string(outcome.text());
    }

    TempDir dir;
    Harness harness;
};

} // namespace tolvane::app::test
