// The official MCP client (tests/mcp, pinned by its lock file) against the endpoint, over a scripted
// backend: what an outside AI tool actually sends (its GET for an event stream, the notification, the
// version header) must pass the checks, and the negotiated session must list and call tools.

#include "endpoint_support.hpp"
#include "tolvane/app/core/build_identity.hpp"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>

using namespace tolvane::app::test;
namespace json = tolvane::json;

namespace {

// The path comes from a macro that must be defined at compile time, so one built binary is tied to
// one client script.
const std::filesystem::path kClient = TOLVANE_MCP_CLIENT;

// Holds what one client process left behind. The -1 stays when the process could not be opened, so
// a test asserting status 0 stops there instead of parsing empty output.
struct Run {
    int status = -1;
    std::string out;
};

// Runs the client to its end and collects what it printed. The token travels in the environment
// rather than on the command line, while `arguments` goes to the shell as written, so the caller
// must do any quoting it needs.
Run run_client(const RunningEndpoint& endpoint, const std::string& token, const std::string& arguments) {
    ::setenv("MCP_TOKEN", token.c_str(), 1);
    // The script path and URL are single-quoted for the shell. Sending stderr into the same pipe
    // puts the client's error text into the assertion messages, but it also means a successful run
    // must print nothing besides its JSON.
    const std::string command = "node '" + kClient.string() +
                                "' 'http://127.0.0.1:" + std::to_string(endpoint.port) + "/mcp' " +
                                arguments + " 2>&1";
    Run run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char chunk[4096];
    // Reads until the pipe ends, so the client can't block on a full pipe, and appends exactly n
    // bytes because a chunk has no terminator.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        run.out.append(chunk, n);
    // Waits for the child and yields a wait status, not a plain exit code, so callers only compare
    // it with zero.
    run.status = ::pclose(pipe);
    ::unsetenv("MCP_TOKEN");
    return run;
}

class McpSdkClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kClient.parent_path() / "node_modules" / "@modelcontextprotocol" /
                                     "sdk"))
            GTEST_SKIP() << "run `npm ci --ignore-scripts` in " << kClient.parent_path()
                         << " (scripts/setup.sh does)";
    }
};

} // namespace

TEST_F(McpSdkClient, ListsTheCatalogueAfterNegotiatingTheLatestVersion) {
    RunningEndpoint endpoint;
    const auto run = run_client(endpoint, endpoint.token, "list");
    ASSERT_EQ(run.status, 0) << run.out;
    const auto listed = json::parse(run.out);
    EXPECT_EQ(listed["serverInfo"],
              json::Value({{"name", "Tolvane SSH"}, {"version", std::string(tolvane::app::kVersionText)}}));
    EXPECT_EQ(listed["instructions"], tolvane::app::mcp::kInstructions);
    EXPECT_EQ(listed["protocolVersion"], "2025-11-25");
    std::vector<std::string> names;
    for (const auto& tool : listed["tools"])
        names.push_back(tool["name"]);
    EXPECT_EQ(names,
              (std::vector<std::string>{"hosts_list", "sessions_list", "library_read", "library_list",
                                        "connection_request", "command_request", "note_request",
                                        "request_result", "request_cancel", "files_list", "file_read"}));
    // Negotiating and listing must be answered without one call to the scripted backend.
    EXPECT_EQ(endpoint.backend->calls, 0);
}

TEST_F(McpSdkClient, CallsAToolAndSeesBothResultForms) {
    RunningEndpoint endpoint;
    // The single quotes keep the JSON together as one shell word, its double quotes intact.
    const auto run = run_client(endpoint, endpoint.token, R"(call echo '{"path":"/etc/hostname"}')");
    ASSERT_EQ(run.status, 0) << run.out;
    const auto result = json::parse(run.out);
    const json::Value expected = {{"arguments", {{"path", "/etc/hostname"}}}, {"name", "echo"}};
    EXPECT_EQ(result["structuredContent"], expected);
    // The text form must equal the dump of the structured form byte for byte, key order included.
    EXPECT_EQ(result["content"][0]["text"], json::dump(expected));
    EXPECT_EQ(result["isError"], false);

    // A failing tool is still a completed call: the client exits with 0 and the failure shows only
    // in isError and the text.
    const auto failed = run_client(endpoint, endpoint.token, "call fail");
    ASSERT_EQ(failed.status, 0) << failed.out;
    EXPECT_EQ(json::parse(failed.out)["content"][0]["text"], "Tool failed");
    EXPECT_EQ(json::parse(failed.out)["isError"], true);
}

TEST_F(McpSdkClient, AWrongTokenEndsTheSessionBeforeItStarts) {
    RunningEndpoint endpoint;
    const auto run = run_client(endpoint, std::string(64, '0'), "list");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.out.find("HTTP 401: "), std::string::npos) << run.out;
}
