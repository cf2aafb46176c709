// Host export, import preview and import through the command table, on real vault files. A vault costs one
// Argon2id derivation to create, so each suite shares one and every test reads the state it starts from.

#include "../app_fixture.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/vault/records.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::app;
namespace records = tolvane::vault::records;

namespace {

const std::string kConfig = "Host web db\n"
                            "  User deploy\n"
                            "Host jump\n"
                            "  ProxyJump edge\n"
                            "Host build\n"
                            "  HostName build.example.com\n"
                            "  Port 2200\n"
                            "  IdentityFile ~/.ssh/ci\n";
// Rows: build, db, jump (blocked), web.

json::Value parsed(std::string_view text) {
    return json::parse(text);
}

// Adds the quotes and escapes, so the multi-line config can be spliced into a request.
std::string json_string(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

std::string preview_args(std::string_view source, std::string_view format) {
    return R"({"source":)" + json_string(source) + R"(,"format":)" + json_string(format) + "}";
}

// selected is spliced in as raw JSON, not quoted, so a test can send a list in any order or a
// malformed value such as a string or [-1].
std::string import_args(std::string_view source, std::string_view format, const std::string& selected,
                        std::uint64_t revision) {
    return R"({"source":)" + json_string(source) + R"(,"format":)" + json_string(format) + R"(,"selected":)" +
           selected + R"(,"revision":)" + std::to_string(revision) + "}";
}

// A portable document of rows given as {label, address, port JSON, username}.
std::string portable(const std::vector<std::array<std::string, 4>>& rows) {
    // The port is spliced in unquoted, so a row says "null" or a number such as "22"; the other
    // fields are quoted here. Tags and notes are the same in each row.
    std::string out = R"({"format":"brindmark-hosts","version":1,"hosts":[)";
    for (std::size_t i = 0; i < rows.size(); ++i)
        out += std::string(i ? "," : "") + R"({"label":)" + json_string(rows[i][0]) + R"(,"address":)" +
               json_string(rows[i][1]) + R"(,"port":)" + rows[i][2] + R"(,"username":)" +
               json_string(rows[i][3]) + R"(,"tags":["imported"],"notes":"n"})";
    return out + "]}";
}

// Blocks the test thread until the coroutine ends, and get() rethrows what it threw. Calling it
// from the executor's own thread could block the coroutine it waits for.
template <class T> T run(Application& application, Awaitable<T> awaitable) {
    return boost::asio::co_spawn(application.runtime().executor(), std::move(awaitable),
                                 boost::asio::use_future)
        .get();
}

// The vault is shared by the suite's tests and keeps what earlier ones saved. Tests therefore
// compare with a snapshot taken at their start or count from the end of a list, and don't assume a
// fixed number of hosts.
class VaultWithHosts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        harness_ = new test::Harness(dir_->path());
        harness_->ok("vault_create", R"({"password":"correct horse battery"})");
    }
    static void TearDownTestSuite() {
        // The harness goes first because it was built on the directory's path.
        delete harness_;
        delete dir_;
    }

    test::Harness& h() { return *harness_; }
    std::string current() { return h().ok("vault_snapshot"); }
    // Takes a fresh snapshot on each call, so it gives the revision at that moment and not the one
    // of an earlier preview.
    std::uint64_t revision() { return parsed(current())["revision"].get<std::uint64_t>(); }
    // Reads the stored file itself, so a test can see whether anything was written, apart from
    // what the snapshot reports.
    std::string vault_bytes() { return test::read_file(dir_->path() / "user-vault.json"); }
    json::Value preview(std::string_view source, std::string_view format) {
        return parsed(h().ok("vault_preview_import", preview_args(source, format)));
    }
    // Saves a group (username and port) and returns its id.
    std::string save_group(std::string_view username, std::string_view port) {
        // The empty id asks for a new group. The port is raw JSON, "null" or a number.
        auto reply = parsed(h().ok("vault_save_group", R"({"group":{"id":"","label":"ops","parentId":null,)"
                                                       R"("username":)" +
                                                           json_string(username) + R"(,"port":)" +
                                                           std::string(port) + R"(,"identityId":null}})"));
        // The reply lists the groups with the new one last, which is where its id is read.
        return reply["groups"].back()["id"].get<std::string>();
    }
    // port and group are raw JSON: pass json_string(id) for a group, since a bare id would break
    // the request. Empty id and version 0 mark a new host.
    void save_host(std::string_view label, std::string_view address, std::string_view port,
                   std::string_view username, std::string_view group) {
        h().ok("vault_save_host", R"({"host":{"id":"","version":0,"label":)" + json_string(label) +
                                      R"(,"address":)" + json_string(address) + R"(,"port":)" +
                                      std::string(port) + R"(,"username":)" + json_string(username) +
                                      R"(,"identityId":null,"groupId":)" + std::string(group) +
                                      R"(,"tags":[],"notes":""}})");
    }

    static test::TempDir* dir_;
    static test::Harness* harness_;
};

// Null until SetUpTestSuite fills them, since the vault is created once for the suite and not for
// each test object.
test::TempDir* VaultWithHosts::dir_ = nullptr;
test::Harness* VaultWithHosts::harness_ = nullptr;

} // namespace

TEST(Imports, WithoutAnOpenVaultEveryCommandIsRefused) {
    // No vault is created here, so the three commands have nothing open to work on.
    test::TempDir dir;
    test::Harness h(dir.path());
    EXPECT_EQ(h.err("vault_export_hosts"), "Vault is locked");
    EXPECT_EQ(h.err("vault_preview_import", preview_args(kConfig, "openssh")), "Vault is locked");
    EXPECT_EQ(h.err("vault_import_hosts", import_args(kConfig, "openssh", "[0]", 1)), "Vault is locked");
    // The selection size is checked before the vault lock.
    std::string many = "[0";
    // Starts from 0 and adds 1 to 2000, which makes 2001 entries, one more than the limit.
    for (int i = 1; i < 2001; ++i)
        many += "," + std::to_string(i);
    many += "]";
    // The vault is still locked, so getting this sentence instead of "Vault is locked" shows which
    // check runs first. Both ends of the range are tried: no entries and 2001.
    EXPECT_EQ(h.err("vault_import_hosts", import_args(kConfig, "openssh", "[]", 1)), "Select 1–2000 hosts");
    EXPECT_EQ(h.err("vault_import_hosts", import_args(kConfig, "openssh", many, 1)), "Select 1–2000 hosts");
    // A value of the wrong type fails while the arguments are read, before either the size or the
    // lock is looked at.
    EXPECT_EQ(h.err("vault_import_hosts", import_args(kConfig, "openssh", "[-1]", 1)),
              "invalid args `selected` for command `vault_import_hosts`: invalid value: integer `-1`, "
              "expected u64");
    EXPECT_EQ(
        h.err("vault_import_hosts", import_args(kConfig, "openssh", R"("0")", 1)),
        "invalid args `selected` for command `vault_import_hosts`: invalid type: string \"0\", expected a "
        "sequence");
}

TEST_F(VaultWithHosts, PreviewThenImportAppendsTheSelectedRowsInOrder) {
    auto before = parsed(current());
    auto shown = preview(kConfig, "openssh");
    // A preview must not change the vault, so it reports the revision that was there before.
    EXPECT_EQ(shown["revision"], before["revision"]);
    ASSERT_EQ(shown["entries"].size(), 4u);
    // Compares the whole row as text, so an added or missing field fails as well. The row has
    // version 0 and no group or identity; the import gives it its own id and version.
    EXPECT_EQ(
        json::dump(shown["entries"][0]),
        R"({"blocked":null,"host":{"address":"build.example.com","groupId":null,)"
        R"("id":"00000000000000000000000000000000","identityId":null,"label":"build","notes":"",)"
        R"("port":2200,"tags":[],"username":"","version":0},"warnings":[)"
        R"("IdentityFile paths are not read. Select a saved identity or import the key yourself before )"
        R"(connecting.","No User value: choose a username before connecting."]})");
    // The ProxyJump row is still listed, with its reason, so the indices of the other rows don't
    // shift.
    EXPECT_EQ(shown["entries"][2]["blocked"],
              "Line 4: unsupported directive proxyjump; this host cannot be imported safely");

    // Row 3 is named before row 0 to show that hosts are appended in selection order: web first,
    // then build.
    std::string reply = h().ok("vault_import_hosts", import_args(kConfig, "openssh", "[3,0]",
                                                                 shown["revision"].get<std::uint64_t>()));
    auto after = parsed(reply);
    // Two hosts arrive in one save, so the revision rises by one and not by two.
    EXPECT_EQ(after["revision"].get<std::uint64_t>(), before["revision"].get<std::uint64_t>() + 1);
    const auto& hosts = after["hosts"];
    ASSERT_EQ(hosts.size(), before["hosts"].size() + 2);
    // Counted from the end, because the shared vault may already hold hosts in front of the
    // imported ones.
    const auto& web = hosts[hosts.size() - 2];
    const auto& build = hosts[hosts.size() - 1];
    EXPECT_EQ(web["label"], "web");
    EXPECT_EQ(web["username"], "deploy");
    // The config gives web no Port, so it is stored with 22.
    EXPECT_EQ(web["port"], 22);
    EXPECT_EQ(build["label"], "build");
    EXPECT_EQ(build["address"], "build.example.com");
    EXPECT_EQ(build["port"], 2200);
    for (const auto* host : {&web, &build}) {
        std::string id = (*host)["id"].get<std::string>();
        EXPECT_TRUE(records::is_identifier(id));
        // The 31 zeros catch both the preview's own id and ids that differ from it in the last
        // digit alone, so the import must have made new ones.
        EXPECT_FALSE(id.starts_with("0000000000000000000000000000000"));
        EXPECT_EQ((*host)["version"], 1);
        EXPECT_TRUE((*host)["identityId"].is_null() && (*host)["groupId"].is_null());
    }
    EXPECT_NE(web["id"], build["id"]);
    // The import's reply is the same text as a snapshot taken after it.
    EXPECT_EQ(current(), reply);

    // Previewed again, the imported rows are in the library; their warnings stay.
    auto again = preview(kConfig, "openssh");
    EXPECT_EQ(again["entries"][0]["blocked"], "This host is already in your library");
    EXPECT_EQ(again["entries"][0]["warnings"].size(), 2u);
    EXPECT_EQ(again["entries"][3]["blocked"], "This host is already in your library");
    // The db row was not selected, so it can still be imported.
    EXPECT_TRUE(again["entries"][1]["blocked"].is_null());
    // Row 1 is free and row 3 is now a duplicate; one duplicate is enough to refuse the whole
    // selection.
    EXPECT_EQ(h().err("vault_import_hosts",
                      import_args(kConfig, "openssh", "[1,3]", again["revision"].get<std::uint64_t>())),
              "Host already exists; preview again");
}

TEST_F(VaultWithHosts, RefusedImportsChangeNothing) {
    const std::string two_rows =
        portable({{"a", "a.example.com", "null", "u"}, {"b", "b.example.com", "22", "u"}});
    // The two rows count as the same host: equal label and username, addresses that differ only in
    // letter case, and a null port that means 22.
    const std::string twins =
        portable({{"t", "Twin.example.com", "null", "u"}, {"t", "twin.EXAMPLE.com", "22", "u"}});
    struct Case {
        std::string name;
        std::string source;
        std::string format;
        std::string selected;
        std::string sentence;
    };
    // Where a case allows it, a good row is selected beside the bad one, as in [0,2] with two rows
    // or [1,2] with jump blocked. An import that saved rows as it went would then leave a trace.
    const Case cases[] = {
        {"repeated index", two_rows, "json", "[1,0,1]", "Repeated import selection"},
        {"index past the rows", two_rows, "json", "[0,2]", "Import selection changed; preview again"},
        {"blocked row after a good one", kConfig, "openssh", "[1,2]",
         "Selected host has unsupported settings"},
        {"twins in one document", twins, "json", "[0,1]", "Host already exists; preview again"},
        {"text that no longer parses", "Host web\nInclude other\n", "openssh", "[0]",
         "Line 2: include is unsupported; provide a flattened config without conditional commands or "
         "included "
         "files"},
        {"unknown format", two_rows, "JSON", "[0]", "Unsupported import format"},
    };
    // Side by side, the twins are both importable in the preview.
    auto shown = preview(twins, "json");
    // A preview compares rows with the saved hosts and not with each other, so the clash appears
    // only when both twins are selected.
    EXPECT_TRUE(shown["entries"][0]["blocked"].is_null() && shown["entries"][1]["blocked"].is_null());

    for (const auto& c : cases) {
        const std::string before = current();
        const std::string bytes = vault_bytes();
        // revision() is read anew for each case, so the refusal comes from the case itself and not
        // from a stale revision.
        EXPECT_EQ(h().err("vault_import_hosts", import_args(c.source, c.format, c.selected, revision())),
                  c.sentence)
            << c.name;
        EXPECT_EQ(current(), before) << c.name;
        // The file is compared too, which catches a write that the snapshot would not show.
        EXPECT_EQ(vault_bytes(), bytes) << c.name;
    }
}

TEST_F(VaultWithHosts, ImportNamesThePreviewsRevisionAndText) {
    const std::string three = portable({{"x1", "x1.example.com", "null", "u"},
                                        {"x2", "x2.example.com", "null", "u"},
                                        {"x3", "x3.example.com", "null", "u"}});
    auto shown = preview(three, "json");
    const auto at = shown["revision"].get<std::uint64_t>();
    // Another change saved in between makes the preview stale.
    save_group("someone", "null");
    const std::string before = current();
    // Text and index are still good here; the old revision alone causes the refusal.
    EXPECT_EQ(h().err("vault_import_hosts", import_args(three, "json", "[0]", at)),
              "Vault changed; reopen the editor or preview before saving");
    EXPECT_EQ(current(), before);
    // A source that shrank since the preview no longer has the row.
    shown = preview(three, "json");
    const std::string one = portable({{"x1", "x1.example.com", "null", "u"}});
    // Index 2 was valid among three rows but lies past the end of one.
    EXPECT_EQ(h().err("vault_import_hosts",
                      import_args(one, "json", "[2]", shown["revision"].get<std::uint64_t>())),
              "Import selection changed; preview again");
    EXPECT_EQ(current(), before);
}

TEST_F(VaultWithHosts, DuplicatesAreFoundThroughTheGroupChain) {
    std::string group = save_group("deploy", "null");
    // The host has no username or port of its own. With the group's "deploy" and the default port
    // it counts as deploy at app.example.com:22, which is what the rows are compared with.
    save_host("app", "app.example.com", "null", "", json_string(group));
    struct Case {
        std::array<std::string, 4> row;
        bool duplicate;
    };
    // After the two matches, each row changes one part: port, label case, username, address. Label
    // case counts while address case does not, and an empty username is not filled in to match
    // "deploy".
    const Case cases[] = {
        {{"app", "APP.Example.com", "null", "deploy"}, true}, // address case, null = 22, inherited user
        {{"app", "app.example.com", "22", "deploy"}, true},
        {{"app", "app.example.com", "2222", "deploy"}, false},
        {{"App", "app.example.com", "22", "deploy"}, false},
        {{"app", "app.example.com", "22", ""}, false},
        {{"app", "app.example.org", "22", "deploy"}, false},
    };
    std::vector<std::array<std::string, 4>> rows;
    for (const auto& c : cases)
        rows.push_back(c.row);
    auto shown = preview(portable(rows), "json");
    // Pairs entries with cases by index, so it relies on the preview keeping the document's order.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(shown["entries"][i]["blocked"].is_null(), !cases[i].duplicate) << i;
    // Row 2 is free and comes first, row 0 is a duplicate; the import is refused as a whole.
    EXPECT_EQ(h().err("vault_import_hosts",
                      import_args(portable(rows), "json", "[2,0]", shown["revision"].get<std::uint64_t>())),
              "Host already exists; preview again");
}

TEST_F(VaultWithHosts, ExportFoldsGroupsAndReadsBackAsTheSameRows) {
    std::string group = save_group("ops", "2200");
    // The empty username and null port are left for the group to supply, so the export has to
    // write "ops" and 2200 into the row itself.
    save_host("exported", "exp.example.com", "null", "", json_string(group));
    std::string reply = h().ok("vault_export_hosts");
    // The reply is a JSON string that holds the document, so it is parsed once here for the text
    // and again below for the content.
    auto text = parsed(reply).get<std::string>();
    EXPECT_TRUE(text.starts_with("{\n  \"format\": \"brindmark-hosts\",\n  \"version\": 1,\n  \"hosts\": ["));
    EXPECT_TRUE(text.ends_with("\n  ]\n}"));
    auto document = parsed(text);
    auto snapshot = parsed(current());
    // Hosts saved by earlier tests are exported as well, so the count is compared with the
    // snapshot and not with a fixed number.
    ASSERT_EQ(document["hosts"].size(), snapshot["hosts"].size());
    // The row has no id, group or identity field, which is why the group's values must be folded
    // in.
    EXPECT_EQ(json::dump(document["hosts"].back()),
              R"({"address":"exp.example.com","label":"exported","notes":"","port":2200,"tags":[],)"
              R"("username":"ops"})");
    // Every exported row is a duplicate of its saved host.
    auto shown = preview(text, "json");
    for (const auto& entry : shown["entries"])
        EXPECT_EQ(entry["blocked"], "This host is already in your library");
}

// A vault of its own, filled close to the host limit.
TEST(ImportsAtTheHostLimit, SelectionPlusSavedHostsMayNotPassTwoThousand) {
    test::TempDir dir;
    test::Harness h(dir.path());
    h.ok("vault_create", R"({"password":"correct horse battery"})");
    auto& bridge = h.application().bridge();
    // Fills the vault through one mutate call instead of 1990 save commands. Ids and versions are
    // set by hand because this path doesn't go through the host save.
    run(h.application(), bridge.mutate([](records::VaultData& d) {
        for (int i = 0; i < 1990; ++i) {
            records::Host host;
            host.id = records::Text(std::string_view(records::new_id()));
            host.version = 1;
            // The address is the same for all, so the number in the label is what tells these
            // hosts apart.
            host.label = records::Text("saved" + std::to_string(i));
            host.address = records::Text("10.0.0.1");
            d.hosts.push_back(std::move(host));
        }
    }));
    std::vector<std::array<std::string, 4>> rows;
    // Eleven rows are one too many for the ten places left: 1990 + 11 = 2001, while 1990 + 10 =
    // 2000 just fits.
    for (int i = 0; i < 11; ++i)
        rows.push_back({"new" + std::to_string(i), "10.0.1.1", "null", "u"});
    const std::string source = portable(rows);
    auto shown = parsed(h.ok("vault_preview_import", preview_args(source, "json")));
    auto at = shown["revision"].get<std::uint64_t>();
    EXPECT_EQ(h.err("vault_import_hosts", import_args(source, "json", "[0,1,2,3,4,5,6,7,8,9,10]", at)),
              "Vault host limit exceeded");
    // The refused attempt left the revision alone, so at is still current. The selection runs
    // backwards, which puts new9 at index 1990 and new0 at 1999.
    auto after = parsed(h.ok("vault_import_hosts", import_args(source, "json", "[9,8,7,6,5,4,3,2,1,0]", at)));
    ASSERT_EQ(after["hosts"].size(), 2000u);
    EXPECT_EQ(after["hosts"][1990]["label"], "new9");
    EXPECT_EQ(after["hosts"][1999]["label"], "new0");
    EXPECT_EQ(after["hosts"][1999]["tags"], json::parse(R"(["imported"])"));
    EXPECT_EQ(after["hosts"][1999]["notes"], "n");
}
