// The MCP endpoint's file tools against the sshd fixture: a file's text up to the read limit and a long
// folder's listing cut at its limit.

#include "read_tools_support.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tolvane::app::test;
namespace json = tolvane::json;
namespace records = tolvane::vault::records;

namespace {

// Runs the file tools over a real SSH session, with a temporary folder on this machine read back
// as remote files. SetUp works in a fixed order: save the host, start the session by password,
// accept the host key, wait for the connection, then grant file access to that host. The tests
// rely on the session, host id and files it leaves behind, and args() joins the session and a path
// into a tool's arguments. They compare the JSON or the error sentence that call() returns.
class IntegrationMcpFiles : public McpReadTools {
protected:
    void SetUp() override {
        TOLVANE_REQUIRE_SSHD();
        auto fixture_host = host("fixture", static_cast<std::uint16_t>(std::stoul(fixture("SSHD_PORT"))),
                                 fixture("SSHD_USER"));
        fixture_host.address = records::Text("127.0.0.1");
        host_id = std::string(fixture_host.id.view());
        add(std::move(fixture_host));
        session = json::parse(vault.harness.ok("session_start",
                                               R"({"hostId":)" + quote(host_id) + R"(,"credential":)" +
                                                   password_credential(fixture("SSHD_PASSWORD")) + "}"))
                      .get<std::string>();
        // The session pauses at the host key, and the decision below answers with the fingerprint
        // taken from this prompt.
        auto row = vault.wait_status(session, "hostKey");
        ASSERT_EQ(vault.decide(session, row["prompt"]["fingerprint"].get<std::string>(), true, false, true),
                  "ok");
        vault.wait_status(session, "connected");
        grant({host_id}, true, false);

        // Files of our own, readable by the fixture's user.
        ::chmod(files.path().c_str(), 0755);
        // 64 * 1024 = 65536 bytes sits exactly on the read limit; the next file is one byte past
        // it.
        write("exact", std::string(65536, 'a'));
        write("over", std::string(65537, 'a'));
        // In UTF-8 the byte e9 opens a three-byte sequence, but the content ends there, so it
        // cannot be decoded.
        write("latin1", "caf\xe9");
        // The length is passed because the NUL would end a plain C string: 3 + 1 + 4 + 1 = 9
        // bytes.
        write("controls", std::string("nul\0bell\a", 9));
        // The target is a file that reads well under its own name, so a refusal can only come from
        // the link.
        std::filesystem::create_symlink(files.path() / "exact", files.path() / "link");
    }

    void write(const std::string& name, const std::string& content) {
        std::ofstream(files.path() / name, std::ios::binary) << content;
        ::chmod((files.path() / name).c_str(), 0644);
    }

    std::string args(const std::string& path) {
        return R"({"sessionId":)" + quote(session) + R"(,"path":)" + quote(path) + "}";
    }

    std::string host_id;
    std::string session;
    TempDir files;
};

TEST_F(IntegrationMcpFiles, FileReadReturnsUtf8TextUpTo64KiB) {
    const std::string dir = files.path().string() + "/";
    const auto exact = json::parse(call("file_read", args(dir + "exact")));
    EXPECT_EQ(exact["path"], dir + "exact");
    EXPECT_EQ(exact["text"].get<std::string>().size(), 65536u);
    EXPECT_EQ(json::parse(call("file_read", args(dir + "controls")))["text"], std::string("nul\0bell\a", 9));

    struct Case {
        std::string path;
        std::string outcome;
    };
    const std::vector<Case> refused = {
        {dir + "over", "error: File exceeds this operation's download limit"},
        {dir + "latin1", "error: Choose a UTF-8 text file"},
        {dir + "link", "error: Transfer requires a regular file; symlinks are not supported"},
        {"", "error: Invalid remote path"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(call("file_read", args(c.path)), c.outcome) << c.path;
}

TEST_F(IntegrationMcpFiles, FilesListStopsAt2000Entries) {
    const auto listing = json::parse(call("files_list", args(fixture("SSHD_FILES") + "/2001")));
    EXPECT_EQ(listing["entries"].size(), 2000u);
    EXPECT_EQ(listing["truncated"], true);
    EXPECT_EQ(listing["entries"][0].size(), 6u);
    EXPECT_EQ(listing["entries"][0]["name"], "f0001");

    const auto mixed = json::parse(call("files_list", args(fixture("SSHD_FILES") + "/mixed")));
    EXPECT_EQ(mixed["truncated"], false);
    EXPECT_EQ(mixed["entries"][0]["directory"], true); // directories first

    // Closing the session is seen before any SFTP work.
    vault.harness.ok("session_close", id_args(session));
    const auto closed = call("files_list", args("/"));
    // Either sentence will do: the session may already be gone or still be listed as closed.
    EXPECT_TRUE(closed == "error: Session not found" || closed == "error: Session is closed") << closed;
}

} // namespace
