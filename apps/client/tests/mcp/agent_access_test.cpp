// Granting agent access through the app's commands: the host checks, the endpoint and token of each
// access, the end of the previous one, and the endpoint going away with "agent_stop" and a vault lock.

#include "../agents/agent_probe.hpp"
#include "../connections/connections_support.hpp"
#include "endpoint_support.hpp"
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/app/mcp/call_tool.hpp"
#include "tolvane/vault/records.hpp"

#include <gtest/gtest.h>
#include <regex>

using namespace tolvane::app::test;
namespace agents = tolvane::app::agents;
namespace json = tolvane::json;
namespace mcp = tolvane::app::mcp;
namespace records = tolvane::vault::records;
using tolvane::Awaitable;

namespace {

// The text starts as "[", so a size above 1 means an id is already there and a comma is due: ids a
// and b give ["a","b"]. An empty list gives [].
std::string config(const std::vector<std::string>& hosts) {
    std::string ids = "[";
    for (const auto& h : hosts)
        ids += (ids.size() > 1 ? "," : "") + quote(h);
    return R"({"config":{"hostIds":)" + ids + R"(],"readFiles":false,"readLibrary":false}})";
}

// Accepts nothing but a loopback address with the path /mcp. On a mismatch the test is marked
// failed and 0 is returned, since the match then holds no groups to read.
std::uint16_t port_of(const std::string& endpoint) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(endpoint, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/mcp)"))) << endpoint;
    return m.size() > 1 ? static_cast<std::uint16_t>(std::stoi(m[1])) : 0;
}

// The HTTP status of one hosts_list call with `token`, 0 when the endpoint is gone.
unsigned hosts_list_status(std::uint16_t port, const std::string& token) {
    // The client's constructor throws when it cannot connect, so this probe turns a closed port
    // into 0 rather than an exception.
    if (!RawClient::connects(port))
        return 0;
    RequestSpec call;
    call.host = "127.0.0.1:" + std::to_string(port);
    call.authorization = "Bearer " + token;
    call.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hosts_list"}})";
    RawClient client(port);
    client.send(call.text());
    auto reply = client.receive();
    return reply ? reply->result_int() : 0;
}

} // namespace

TEST(McpAgentAccess, EnableChecksHostsAndEachAccessHasItsOwnEndpointAndToken) {
    OpenVault vault;
    auto agent = vault.application().context().agent;
    records::Host web;
    web.id = records::Text(tolvane::new_id());
    web.version = 1;
    web.label = records::Text("web");
    web.address = records::Text("10.0.0.7");
    const std::string web_id(web.id.view());
    vault.run(vault.application().bridge().mutate(
        [web](records::VaultData& data) mutable { data.hosts.push_back(std::move(web)); }));

    // Too few and too many hosts share one message. The 257 entries below are all the same id, yet
    // they are refused, so the count is taken before repeats are merged.
    EXPECT_EQ(vault.harness.err("agent_enable", config({})), "Choose at least one host");
    EXPECT_EQ(vault.harness.err("agent_enable", config(std::vector<std::string>(257, web_id))),
              "Choose at least one host");
    // One unknown id refuses the whole selection, even beside a valid one.
    EXPECT_EQ(vault.harness.err("agent_enable", config({web_id, std::string(32, 'e')})),
              "A selected host is unavailable");
    EXPECT_EQ(vault.harness.ok("agent_stop"), "null"); // nothing to end

    // Naming the same host twice is accepted.
    auto first = json::parse(vault.harness.ok("agent_enable", config({web_id, web_id})));
    const std::string first_token = first["token"].get<std::string>();
    EXPECT_TRUE(std::regex_match(first_token, std::regex("[0-9a-f]{64}")));
    const auto first_port = port_of(first["endpoint"].get<std::string>());
    EXPECT_EQ(hosts_list_status(first_port, first_token), 200u);
    // A refused enable leaves the running access alone.
    EXPECT_EQ(vault.harness.err("agent_enable", config({std::string(32, 'e')})),
              "A selected host is unavailable");
    EXPECT_EQ(hosts_list_status(first_port, first_token), 200u);

    // The call returns while its request is still undecided, which leaves something for the next
    // enable to settle.
    json::Value pending = vault.run(
        mcp::call_tool(agent, "connection_request", json::parse(R"({"hostId":)" + quote(web_id) + "}")));
    const std::string pending_id = pending["request"]["id"].get<std::string>();

    // Enabling again without a stop replaces the running access; the checks below cover its token,
    // port, requests and listener.
    auto second = json::parse(vault.harness.ok("agent_enable", config({web_id})));
    const std::string second_token = second["token"].get<std::string>();
    const auto second_port = port_of(second["endpoint"].get<std::string>());
    EXPECT_NE(second_token, first_token);
    EXPECT_NE(second_port, first_port);
    // The earlier access's requests were settled, saved and dropped from memory.
    EXPECT_TRUE(vault.run(jobs_of(agent)).empty());
    // The history is kept in the vault as JSON text. It is copied into a string inside the
    // callback, so the result does not refer to vault data once the callback has returned.
    auto saved = json::parse(vault.run(vault.application().bridge().with_open_vault(
        [](tolvane::app::Unlocked& open) { return std::string(open.data().agent_history.view()); })));
    ASSERT_EQ(saved.size(), 1u);
    // The saved entry must be the request made above, matched by id, and must read as cancelled
    // rather than still pending.
    EXPECT_EQ(saved[0]["id"], pending_id);
    EXPECT_EQ(saved[0]["state"], "cancelled");

    // The old listener closes in the background after the command has answered, so the check
    // polls, for up to five seconds by default.
    EXPECT_TRUE(eventually([&] { return !RawClient::connects(first_port); }));
    // A token belongs to its own access: the earlier one reaches the new endpoint but gets 401.
    EXPECT_EQ(hosts_list_status(second_port, first_token), 401u);
    EXPECT_EQ(hosts_list_status(second_port, second_token), 200u);

    EXPECT_EQ(vault.harness.ok("agent_stop"), "null");
    EXPECT_TRUE(eventually([&] { return !RawClient::connects(second_port); }));

    // This access is ended by the lock alone, with no "agent_stop" before it.
    auto third = json::parse(vault.harness.ok("agent_enable", config({web_id})));
    const auto third_port = port_of(third["endpoint"].get<std::string>());
    vault.harness.ok("vault_lock");
    EXPECT_TRUE(eventually([&] { return !RawClient::connects(third_port); }));
    // After the lock, a host selection that was valid before is refused because the vault is
    // closed.
    EXPECT_EQ(vault.harness.err("agent_enable", config({web_id})), "Unlock the vault first");
}
