// The read tools of the MCP endpoint over the real agent, vault and connection manager. The file tools
// against the sshd fixture are in read_tools_integration_test.cpp.

#include "endpoint_support.hpp"
#include "read_tools_support.hpp"

#include <gtest/gtest.h>

using namespace tolvane::app::test;
namespace agents = tolvane::app::agents;
namespace json = tolvane::json;
namespace mcp = tolvane::app::mcp;
namespace records = tolvane::vault::records;
using tolvane::Awaitable;

namespace {

// Cancels the access's token, as the start of a vault lock does; `remove` also ends it.
Awaitable<void> end_access(std::shared_ptr<agents::Agent> agent, bool remove = true) {
    // The lambda holds `remove` by reference; that is sound because the parameter lives in this
    // coroutine's frame until the awaited change is done.
    co_await AgentProbe::access(*agent).with([&](std::optional<agents::Access>& slot) {
        if (slot)
            slot->cancel.cancel();
        // Without the reset the slot keeps a cancelled access, which the tools report as expired;
        // with it the slot is empty and they report access as disabled.
        if (remove)
            slot.reset();
    });
}

// Builds a library item of kind "note" whose text is derived from its label, so a test can tell
// from the notes which item it was given.
records::Snippet note(std::string label, std::optional<std::string> host_id) {
    records::Snippet s;
    s.id = records::Text(tolvane::new_id());
    s.label = records::Text(label);
    s.kind = records::Text("note");
    s.notes = records::Text("body of " + label);
    s.project = records::Text("ops");
    // Left unset, the item belongs to no host: library_list then shows it with a null hostId under
    // any grant that includes the library.
    if (host_id)
        s.host_id = records::Text(*host_id);
    return s;
}

} // namespace

// The order of the checks is shown by calls that break several rules at once. An unknown tool
// called with "[]" before any grant fails on its arguments; with "{}" the same call gets as far as
// the access check, and only with access does it fail on its name.
TEST_F(McpReadTools, TheCallFrameChecksArgumentsThenAccessThenTheName) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* outcome;
    };
    // These run before the first grant, so the access check refuses whatever gets past the
    // argument check.
    const std::vector<Case> disabled = {
        {"hosts_list", "null", "error: Expected an argument object"},
        {"no_such_tool", "[]", "error: Expected an argument object"},
        {"file_read", "\"x\"", "error: Expected an argument object"},
        {"hosts_list", "{}", "error: Agent access is disabled"},
        {"no_such_tool", "{}", "error: Agent access is disabled"},
    };
    for (const auto& c : disabled)
        EXPECT_EQ(call(c.name, c.arguments), c.outcome) << c.name << " " << c.arguments;

    grant({}, false, false);
    EXPECT_EQ(call("no_such_tool"), "error: Unknown tool");
    EXPECT_EQ(call(""), "error: Unknown tool");
    // Tool names are matched by case.
    EXPECT_EQ(call("Hosts_list"), "error: Unknown tool");

    // A lock cancels the access before it ends it: the same refusal for every tool meanwhile.
    vault.run(end_access(agent(), false));
    EXPECT_EQ(call("hosts_list"), "error: Agent access expired; unlock and reconnect it in the app");
    EXPECT_EQ(call("no_such_tool"), "error: Agent access expired; unlock and reconnect it in the app");
    // The argument check still comes first, even when the access is cancelled.
    EXPECT_EQ(call("hosts_list", "5"), "error: Expected an argument object");
    vault.harness.ok("vault_lock");
    EXPECT_EQ(call("hosts_list"), "error: Agent access is disabled");
}

TEST_F(McpReadTools, HostsListShowsOnlyGrantedHostsWithTheirOwnFields) {
    // No port and no username: the listing below fills in port 22 but leaves the username empty.
    auto web = host("web", std::nullopt, "");
    auto db = host("db", 2222);
    auto hidden = host("hidden", 22);
    // The ids are copied now because the hosts are moved into the vault next.
    const std::string web_id(web.id.view()), db_id(db.id.view());
    add(std::move(web));
    add(std::move(db));
    add(std::move(hidden));
    const std::string deleted = tolvane::new_id(); // granted, then gone from the vault
    // The grant is out of order, names db twice and holds an id with no host. The listing follows
    // the vault instead: web, then db, each once, and nothing for the deleted id.
    grant({db_id, web_id, deleted, db_id}, false, false);

    // Comparing the whole text also proves what is left out: the hosts carry the notes "not for
    // agents", and no notes field appears here.
    EXPECT_EQ(call("hosts_list"),
              R"({"hosts":[{"address":"10.0.0.7","id":")" + web_id +
                  R"(","label":"web","port":22,"tags":["prod"],"username":""},{"address":"10.0.0.7","id":")" +
                  db_id + R"(","label":"db","port":2222,"tags":["prod"],"username":"deploy"}]})");
    EXPECT_EQ(call("hosts_list", R"({"x":1})"), "error: This tool takes no arguments");
    EXPECT_EQ(call("sessions_list", R"({"x":1})"), "error: This tool takes no arguments");
}

TEST_F(McpReadTools, SessionsListShowsEverySlotOfAGrantedHostWhateverItsStatus) {
    LoopbackPort closed;
    // The port is stopped before use, so a session to it ends as failed and the test needs no SSH
    // server.
    closed.stop();
    auto granted = host("granted", closed.port());
    granted.address = records::Text("127.0.0.1");
    auto other = host("other", closed.port());
    other.address = records::Text("127.0.0.1");
    const std::string granted_id(granted.id.view()), other_id(other.id.view());
    add(std::move(granted));
    add(std::move(other));
    // session_start replies with a JSON string, the new session's id.
    auto start = [&](const std::string& id) {
        return json::parse(vault.harness.ok("session_start", R"({"hostId":)" + quote(id) +
                                                                 R"(,"credential":)" +
                                                                 password_credential("x") + "}"))
            .get<std::string>();
    };
    const std::string session = start(granted_id);
    // This session is not waited for: it must stay hidden whatever status it has reached when the
    // list is read.
    start(other_id);
    vault.wait_status(session, "failed");
    grant({granted_id}, false, false);

    const auto listed = json::parse(call("sessions_list"));
    ASSERT_EQ(listed["sessions"].size(), 1u);
    const auto& row = listed["sessions"][0];
    EXPECT_EQ(row["id"], session);
    EXPECT_EQ(row["hostId"], granted_id);
    EXPECT_EQ(row["status"], "failed");
    EXPECT_TRUE(row["error"].is_string());
    EXPECT_TRUE(row.contains("prompt"));
    // The count pins the row's shape, so a field added or dropped fails here even if the checks
    // above still pass.
    EXPECT_EQ(row.size(), 9u);
}

TEST_F(McpReadTools, LibraryToolsNeedTheirPermissionAndHideItemsOfOtherHosts) {
    auto mine = host("mine", 22);
    auto theirs = host("theirs", 22);
    const std::string mine_id(mine.id.view()), theirs_id(theirs.id.view());
    add(std::move(mine));
    add(std::move(theirs));
    auto general = note("general", std::nullopt);
    auto linked = note("linked", mine_id);
    auto foreign = note("foreign", theirs_id);
    const std::string general_id(general.id.view()), linked_id(linked.id.view()),
        foreign_id(foreign.id.view());
    add(std::move(general));
    add(std::move(linked));
    add(std::move(foreign));

    // Files are granted and the library is not, which shows that one permission does not stand in
    // for the other.
    grant({mine_id}, true, false);
    EXPECT_EQ(call("library_list"), "error: Library access was not granted");
    // library_list looks at its arguments before the permission, while library_read, below, checks
    // the permission first and does not get as far as the wrong field.
    EXPECT_EQ(call("library_list", R"({"a":1})"), "error: This tool takes no arguments");
    EXPECT_EQ(call("library_read", R"({"wrong":1})"), "error: Library access was not granted");

    grant({mine_id}, false, true);
    const auto items = json::parse(call("library_list"))["items"];
    ASSERT_EQ(items.size(), 2u);
    // A listed item has eight fields and leaves out the notes; those come only from library_read.
    EXPECT_EQ(json::dump(items[0]), R"({"environment":"","favorite":false,"hostId":null,"id":")" +
                                        general_id +
                                        R"(","kind":"note","label":"general","project":"ops","tags":[]})");
    EXPECT_EQ(items[1]["id"], linked_id);
    EXPECT_EQ(items[1]["hostId"], mine_id);

    const auto read = json::parse(call("library_read", R"({"itemId":)" + quote(linked_id) + "}"));
    EXPECT_EQ(read["item"]["notes"], "body of linked");
    EXPECT_EQ(read["item"]["hostId"], mine_id);
    // Eleven fields: three more than the listing gives, the notes among them.
    EXPECT_EQ(read["item"].size(), 11u);
    // An item of a host outside the grant and an id that does not exist get the same sentence, so
    // the reply does not reveal that the item is there.
    EXPECT_EQ(call("library_read", R"({"itemId":)" + quote(foreign_id) + "}"),
              "error: Library item unavailable");
    EXPECT_EQ(call("library_read", R"({"itemId":"00000000000000000000000000000000"})"),
              "error: Library item unavailable");
    EXPECT_EQ(call("library_read", "{}"), "error: missing field `itemId`");
    EXPECT_EQ(call("library_read", R"({"itemId":7})"), "error: invalid type: integer `7`, expected a string");
}

// Each step clears one more check, which gives their order: the file permission, the arguments,
// the session, the grant for the session's host, and last whether the session is connected.
TEST_F(McpReadTools, FileToolsCheckPermissionArgumentsAndTheSessionsHost) {
    LoopbackPort closed;
    closed.stop();
    auto other = host("other", closed.port());
    other.address = records::Text("127.0.0.1");
    const std::string other_id(other.id.view());
    add(std::move(other));
    const std::string session =
        json::parse(vault.harness.ok("session_start", R"({"hostId":)" + quote(other_id) +
                                                          R"(,"credential":)" + password_credential("x") +
                                                          "}"))
            .get<std::string>();
    vault.wait_status(session, "failed");

    grant({}, false, true);
    // These arguments are incomplete or of the wrong type, yet the permission is what gets
    // reported.
    EXPECT_EQ(call("files_list", "{}"), "error: File inspection was not granted");
    EXPECT_EQ(call("file_read", R"({"sessionId":1})"), "error: File inspection was not granted");

    grant({}, true, false);
    EXPECT_EQ(call("files_list", R"({"sessionId":"s"})"), "error: missing field `path`");
    const auto unknown = call("files_list", R"({"sessionId":"s","path":"/","cwd":"/"})");
    // Only the start of the sentence is compared; rfind with position 0 matches nowhere but at the
    // beginning.
    EXPECT_EQ(unknown.rfind("error: unknown field `cwd`", 0), 0u) << unknown;
    EXPECT_EQ(call("files_list", R"({"sessionId":"s","path":"/"})"), "error: Session not found");
    // The session exists but its host is not in the grant, and that is reported before the failed
    // connection is.
    EXPECT_EQ(call("file_read", R"({"sessionId":)" + quote(session) + R"(,"path":"/"})"),
              "error: Host access was not granted");

    grant({other_id}, true, false);
    EXPECT_EQ(call("file_read", R"({"sessionId":)" + quote(session) + R"(,"path":"/"})"),
              "error: Session is not connected");
}

// The real agent behind the endpoint: its access check and the vault's lock epoch decide 423.
TEST_F(McpReadTools, TheEndpointServesTheAgentUntilAccessEnds) {
    auto web = host("web", 22);
    const std::string web_id(web.id.view());
    add(std::move(web));
    grant({web_id}, false, false);
    auto& runtime = vault.application().runtime();
    // Port 0 lets the system pick a free port. It has to be read from the listener before the
    // listener is moved into the server.
    boost::asio::ip::tcp::acceptor listener(runtime.executor(), {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = listener.local_endpoint().port();
    const std::string token = tolvane::new_id() + tolvane::new_id();
    const tolvane::app::Bridge& bridge = AgentProbe::bridge(*agent());
    auto stop = bridge.sync_token().child();
    auto server = mcp::serve(std::move(listener), mcp::agent_backend(agent()), tolvane::SecretString(token),
                             bridge.lock_epoch(), stop);

    RequestSpec call;
    call.host = "127.0.0.1:" + std::to_string(port);
    call.authorization = "Bearer " + token;
    call.body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hosts_list"}})";
    // Each exchange opens its own connection, so the same request can be repeated after every
    // change of access.
    auto exchange = [&] {
        RawClient client(port);
        client.send(call.text());
        return client.receive();
    };
    const auto listed = exchange();
    ASSERT_TRUE(listed);
    const auto result = json::parse(listed->body())["result"];
    // isError belongs to the tool's result inside the JSON-RPC reply, so it is checked apart from
    // the HTTP status.
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(result["structuredContent"]["hosts"][0]["id"], web_id);

    vault.run(end_access(agent()));
    // Ending the access does not stop the server: it still accepts the connection and answers 423.
    EXPECT_EQ(exchange()->result_int(), 423u);

    grant({web_id}, false, false); // a new access, but not the one this server was started for
    EXPECT_EQ(exchange()->result_int(), 200u);
    vault.harness.ok("vault_lock"); // the lock cancels the server's token (a child of the vault's)
    // The server winds down on its own time after the cancel, hence the polling; only then is the
    // port expected to refuse connections.
    EXPECT_TRUE(eventually([&] { return server.expired(); }));
    EXPECT_FALSE(RawClient::connects(port));
}
