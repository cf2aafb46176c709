// The tunnels of a tab against the real OpenSSH fixture, through the command table: which slot states
// may open one, what a refused opening leaves behind, and how a tab whose session ended reports its
// tunnels' failures.

#include "connections_support.hpp"

namespace tolvane::app::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string local_args(const std::string& id, std::uint16_t local_port, std::uint16_t remote_port) {
    return R"({"id":)" + quote(id) + R"(,"localPort":)" + std::to_string(local_port) +
           R"(,"remoteAddress":"127.0.0.1","remotePort":)" + std::to_string(remote_port) + "}";
}

std::string close_args(const std::string& id, const std::string& tunnel_id) {
    return R"({"id":)" + quote(id) + R"(,"tunnelId":)" + quote(tunnel_id) + "}";
}

std::string input_args(const std::string& id, std::string_view text) {
    std::string out = R"({"id":)" + quote(id) + R"(,"bytes":[)";
    for (std::size_t i = 0; i < text.size(); ++i)
        out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(text[i]));
    return out + "]}";
}

// Connects to the listener and waits for the far side to end the connection (a refused forward).
void knock(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
}

class IntegrationTunnels : public ::testing::Test {
protected:
    void SetUp() override { TOLVANE_REQUIRE_SSHD(); }

    std::string connected(OpenVault& vault, const char* port_key = "SSHD_PORT") {
        std::string id =
            json::parse(vault.harness.ok("session_quick_start",
                                         quick_args(static_cast<std::uint16_t>(std::stoul(fixture(port_key))),
                                                    fixture("SSHD_USER"),
                                                    password_credential(fixture("SSHD_PASSWORD")))))
                .get<std::string>();
        auto row = vault.wait_status(id, "hostKey");
        EXPECT_EQ(vault.decide(id, row["prompt"]["fingerprint"].get<std::string>(), true, false, true), "ok");
        vault.wait_status(id, "connected");
        return id;
    }

    json::Value tunnels(OpenVault& vault, const std::string& id) {
        return json::parse(vault.harness.ok("tunnel_list", id_args(id)));
    }

    template <class Condition> void wait_for(Condition condition, std::string_view what) {
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (condition())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "timed out waiting for " << what;
    }
};

// Refusals that leave the tab's table and its error as they were.
TEST_F(IntegrationTunnels, RefusedOpeningsChangeNothing) {
    OpenVault vault;
    // Still waiting for the host-key answer: no session yet.
    std::string waiting = vault.quick_to_fixture();
    vault.wait_status(waiting, "hostKey");
    EXPECT_EQ(vault.harness.err("tunnel_open", local_args(waiting, 0, 22)), "Session is not connected");
    EXPECT_EQ(vault.harness.err("tunnel_open_socks", R"({"id":)" + quote(waiting) + R"(,"localPort":0})"),
              "Session is not connected");
    EXPECT_EQ(vault.harness.ok("tunnel_list", id_args(waiting)), "[]");
    vault.harness.ok("session_close", id_args(waiting));

    // A port something else holds: the session is fine, so the tab's error stays empty.
    std::string id = connected(vault);
    LoopbackPort taken;
    EXPECT_EQ(vault.harness.err("tunnel_open", local_args(id, taken.port(), 22)),
              "Local tunnel port could not be bound");
    EXPECT_EQ(vault.harness.ok("tunnel_list", id_args(id)), "[]");
    auto row = vault.row(id);
    EXPECT_EQ(row["status"], "connected");
    EXPECT_TRUE(row["error"].is_null());

    // The listener permits come back with each close: open and close more than four in turn.
    for (int i = 0; i < 6; ++i) {
        auto opened = json::parse(vault.harness.ok("tunnel_open", local_args(id, 0, 22)));
        vault.harness.ok("tunnel_close", close_args(id, opened["id"].get<std::string>()));
    }
    EXPECT_EQ(vault.harness.ok("tunnel_list", id_args(id)), "[]");
}

// A tab whose session ended keeps its tunnel rows; their failures explain the tab's end, first through
// the row's "Last tunnel error: ", then, once the tunnel is closed, as the tab's own error.
TEST_F(IntegrationTunnels, EndedSessionReportsItsTunnelsFailure) {
    OpenVault vault;
    std::string id = connected(vault);
    LoopbackPort nothing_there;
    const std::uint16_t dead_port = nothing_there.port();
    nothing_there.stop();
    auto opened = json::parse(vault.harness.ok("tunnel_open", local_args(id, 0, dead_port)));
    const std::string tunnel_id = opened["id"].get<std::string>();
    knock(opened["localPort"].get<std::uint16_t>());
    std::string last_error;
    wait_for(
        [&] {
            auto rows = tunnels(vault, id);
            if (rows.size() != 1 || rows[0]["lastError"].is_null())
                return false;
            last_error = rows[0]["lastError"].get<std::string>();
            return true;
        },
        "the refused forward's error");
    ASSERT_FALSE(last_error.empty());
    EXPECT_TRUE(vault.row(id)["error"].is_null()) << "a live session shows no tunnel error";

    vault.harness.ok("session_input", input_args(id, "exit\n"));
    wait_for([&] { return vault.row(id)["status"] == "closed"; }, "the session to end");
    auto row = vault.row(id);
    EXPECT_EQ(row["error"], "Last tunnel error: " + last_error);
    auto rows = tunnels(vault, id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["listening"], false);
    EXPECT_EQ(rows[0]["lastError"], last_error);

    vault.harness.ok("tunnel_close", close_args(id, tunnel_id));
    EXPECT_EQ(vault.harness.ok("tunnel_list", id_args(id)), "[]");
    EXPECT_EQ(vault.row(id)["error"], last_error);

    // The ended session cancelled the tab's token: an opening is refused before it reaches the session,
    // and the tab's error stays.
    EXPECT_EQ(vault.harness.err("tunnel_open", local_args(id, 0, 22)), "Session closed or vault locked");
    EXPECT_EQ(vault.row(id)["error"], last_error);
    EXPECT_EQ(vault.harness.ok("tunnel_list", id_args(id)), "[]");
}

// A server that refuses the listener takes the whole connection with it: the tab shows that sentence as
// its error, its other tunnels stay listed, stopped, and closing them keeps the tab's error.
TEST_F(IntegrationTunnels, RefusedServerListenerEndsTheTab) {
    OpenVault vault;
    std::string id = connected(vault, "SSHD_REFUSING_PORT");
    auto local = json::parse(vault.harness.ok("tunnel_open", local_args(id, 0, 22)));
    const std::string refused = "Server refused or did not confirm remote forwarding; SSH connection closed";
    EXPECT_EQ(vault.harness.err("tunnel_open_remote",
                                R"({"id":)" + quote(id) +
                                    R"(,"bindAddress":"127.0.0.1","bindPort":0,"deviceAddress":"127.0.0.1",)"
                                    R"("devicePort":22,"allowExposure":false})"),
              refused);
    auto row = vault.row(id);
    EXPECT_EQ(row["status"], "closed");
    EXPECT_EQ(row["error"], refused);
    wait_for([&] { return tunnels(vault, id)[0]["listening"] == false; }, "the local tunnel to stop");
    ASSERT_EQ(tunnels(vault, id).size(), 1u);

    vault.harness.ok("tunnel_close", close_args(id, local["id"].get<std::string>()));
    EXPECT_EQ(vault.harness.ok("tunnel_list", id_args(id)), "[]");
    EXPECT_EQ(vault.row(id)["error"], refused);
}

// Closing the tab stops its listeners before the reply, whatever their kinds.
TEST_F(IntegrationTunnels, TabCloseStopsEveryListener) {
    OpenVault vault;
    std::string id = connected(vault);
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 2; ++i)
        ports.push_back(json::parse(vault.harness.ok("tunnel_open", local_args(id, 0, 22)))["localPort"]);
    ports.push_back(json::parse(
        vault.harness.ok("tunnel_open_socks", R"({"id":)" + quote(id) + R"(,"localPort":0})"))["localPort"]);
    vault.harness.ok("session_close", id_args(id));
    for (auto port : ports) {
        // The port is free again: binding it succeeds.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
        EXPECT_EQ(::listen(fd, 1), 0) << port;
        ::close(fd);
    }
    EXPECT_EQ(vault.harness.err("tunnel_list", id_args(id)), "Session not found");
}

} // namespace
} // namespace tolvane::app::test
