/*
 * Checks the JSON side of host import and export, from single rows up to a full round trip. Import
 * goes through preview, which refuses a broken document as a whole but keeps an invalid row and
 * marks it blocked; entry gives such a row its id, reason and warnings. Export first folds each
 * host's group chain into its port and username, then writes indented JSON through a writer with a
 * size cap. Reading an export back therefore gives hosts that stand alone, without group or
 * identity links.
 */
#include "portable_fixture.hpp"
#include "records_fixture.hpp"
#include "tolvane/vault/portable.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tolvane::vault::portable {
namespace {

using namespace fixture;
using records::Group;
using records::Host;
using records::Text;
using records::VaultData;
using records::fixture::numbered_id;

// The label goes in unescaped, so it has to be valid inside a JSON string. The extra text lands
// just before the closing brace and must bring its own leading comma.
std::string row_json(std::string_view label = "web", std::string_view extra = "") {
    return std::string(R"({"label":")") + std::string(label) +
           R"(","address":"web.example.com","port":22,"username":"deploy","tags":[],"notes":"")" +
           std::string(extra) + "}";
}

std::string document_json(const std::string& rows, std::string_view format = "brindmark-hosts",
                          std::string_view version = "1") {
    return std::string(R"({"format":")") + std::string(format) + R"(","version":)" + std::string(version) +
           R"(,"hosts":[)" + rows + "]}";
}

std::string rows_json(std::size_t n) {
    std::string rows;
    for (std::size_t i = 0; i < n; ++i)
        rows += (i ? "," : "") + row_json("h" + std::to_string(i));
    return rows;
}

TEST(PortablePreview, ReadsEveryRowOfAPortableDocument) {
    // Rows keep the order of the document, unlike the sorted aliases of an OpenSSH import. The row
    // with an empty label and the one with port 0 are blocked without affecting their neighbours.
    auto entries = preview(fixture_text("hosts.json"), "json");
    EXPECT_EQ(summaries(entries), (std::vector<std::string>{
                                      "web | web.example.com | 2222 | deploy | ok | ",
                                      "db | 10.0.0.5 | - |  | ok | ",
                                      "cache | cache.example.com | - | ops | ok | ",
                                      " | blank.example.com | 22 | x | Invalid text field | ",
                                      "zero | zero.example.com | 0 | x | Invalid SSH endpoint | ",
                                      "B\u00fcro | b\u00fcro.example.com | 65535 | m\u00fcller | ok | ",
                                  }));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Host& h = entries[i].host;
        EXPECT_EQ(h.id.view(), numbered_id(i));
        EXPECT_EQ(h.version, 0u);
        EXPECT_FALSE(h.identity_id || h.group_id);
    }
    EXPECT_EQ(entries[0].host.tags, (records::List<Text>{Text("prod"), Text("eu")}));
    EXPECT_EQ(entries[0].host.notes.view(), "primary\nsite");
}

TEST(PortablePreview, SizeAndFormatAreCheckedBeforeTheText) {
    // Whitespace around the document is allowed, so a document padded to the limit still reads.
    std::string at_limit = document_json(row_json());
    at_limit.resize(kMaxImportBytes, ' ');
    EXPECT_EQ(preview(at_limit, "json").size(), 1u);
    std::string over = at_limit + " ";
    // "JSON" is no known format, yet the oversized text gets the size error: size is checked
    // before the format name, and for "openssh" this cap comes before its own limit of 256 KiB.
    for (std::string_view format : {"json", "openssh", "JSON"})
        EXPECT_EQ(vault_test::error_of([&] { preview(over, format); }), "Import exceeds 8 MiB") << format;
    for (std::string_view format : {"JSON", "Json", "", "ssh", "openssh "})
        EXPECT_EQ(vault_test::error_of([&] { preview(document_json(row_json()), format); }),
                  "Unsupported import format")
            << format;
}

TEST(PortablePreview, RefusesBrokenDocumentsWhole) {
    const std::string tags33 = [] {
        std::string t;
        for (int i = 0; i < 33; ++i)
            t += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
        return t;
    }();
    const std::string invalid = "Invalid portable host document: ";
    struct Case {
        std::string name;
        std::string text;
        std::string chain;
    };
    // The prefixed texts are an outer sentence followed by its cause; an unsupported format or an
    // empty list stands alone. Columns depend on the exact bytes of the helpers above: the plain
    // document is 145 bytes, so after one space the "x" is at column 147. Changing row_json or
    // document_json moves them.
    const Case cases[] = {
        {"format differs", document_json(row_json(), "brindmark-host"), "Unsupported portable host format"},
        {"format case", document_json(row_json(), "Brindmark-hosts"), "Unsupported portable host format"},
        {"version 2", document_json(row_json(), "brindmark-hosts", "2"), "Unsupported portable host format"},
        {"no rows", document_json(""), "Import must contain 1\u20132000 hosts"},
        {"2001 rows", document_json(rows_json(2001)), invalid + "Import exceeds 2000 hosts"},
        {"33 tags",
         document_json(R"({"label":"a","address":"b","username":"","tags":[)" + tags33 + R"(],"notes":""})"),
         invalid + "Tag limit exceeded"},
        {"65-byte tag",
         document_json(R"({"label":"a","address":"b","username":"","tags":[")" + std::string(65, 't') +
                       R"("],"notes":""})"),
         invalid + "Tag limit exceeded"},
        {"unknown row key", document_json(row_json("web", R"(,"groupId":null)")),
         invalid + "unknown field `groupId`, expected one of `label`, `address`, `port`, `username`, `tags`, "
                   "`notes`"},
        {"unknown document key", R"({"format":"brindmark-hosts","version":1,"hosts":[],"id":"x"})",
         invalid + "unknown field `id`, expected one of `format`, `version`, `hosts`"},
        {"repeated key", document_json(row_json("web", R"(,"label":"again")")),
         invalid + "duplicate field `label` at line 1 column 144"},
        {"missing username", document_json(R"({"label":"a","address":"b","tags":[],"notes":""})"),
         invalid + "missing field `username`"},
        {"port out of range",
         document_json(R"({"label":"a","address":"b","port":70000,"username":"","tags":[],"notes":""})"),
         invalid + "invalid value: integer `70000`, expected u16"},
        {"byte-order mark", "\xEF\xBB\xBF" + document_json(row_json()),
         invalid + "expected value at line 1 column 1"},
        {"trailing text", document_json(row_json()) + " x",
         invalid + "trailing characters at line 1 column 147"},
        {"not an object", "[]", invalid + "invalid type: sequence, expected struct Document"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chain_of([&] { preview(c.text, "json"); }), c.chain) << c.name;
    // The user sees only the outer sentence.
    EXPECT_EQ(vault_test::error_of([&] { preview(document_json(rows_json(2001)), "json"); }),
              "Invalid portable host document");
    EXPECT_EQ(preview(document_json(rows_json(2000)), "json").size(), 2000u);
}

TEST(PortableEntry, StampsTheRowAndChecksTheHostAlone) {
    // The id is the row index as 32 lowercase hexadecimal digits, padded with zeros: 2000 is 7 *
    // 256 + 13 * 16 + 0, so it ends in 7d0.
    for (auto [index, id] : std::vector<std::pair<std::size_t, std::string>>{
             {0, std::string(32, '0')},
             {1, std::string(31, '0') + "1"},
             {10, std::string(30, '0') + "0a"},
             {2000, std::string(29, '0') + "7d0"},
         })
        EXPECT_EQ(entry(records::fixture::host(""), index, {}, std::nullopt).host.id.view(), id);

    // With no reason from the caller, the check of the host supplies one. The empty id is no
    // obstacle, since the row index replaces it.
    Host blank = records::fixture::host("");
    blank.label = "";
    EXPECT_EQ(entry(blank, 0, {}, std::nullopt).blocked, "Invalid text field");
    // A caller's reason comes first; warnings are sorted and repeats dropped.
    Entry e = entry(blank, 3, {"b", "a", "b"},
                    "Line 1: unsupported directive x; this host cannot be "
                    "imported safely");
    EXPECT_EQ(e.blocked, "Line 1: unsupported directive x; this host cannot be imported safely");
    EXPECT_EQ(e.warnings, (std::vector<std::string>{"a", "b"}));

    // Absent values are written as null and not left out, as port, identityId, groupId and blocked
    // show.
    std::string json;
    json::Writer out(json);
    write(out, entry(records::fixture::host(""), 1, {"w"}, std::nullopt));
    EXPECT_EQ(json, R"({"host":{"id":"00000000000000000000000000000001","version":1,"label":"host",)"
                    R"("address":"host.example.com","port":null,"username":"root","identityId":null,)"
                    R"("groupId":null,"tags":[],"notes":""},"warnings":["w"],"blocked":null})");
}

// root (port 2200, username deploy) ← child (nothing) ← leaf (username present but empty).
records::List<Group> chain_groups() {
    // Callers rely on the positions: they alter element 0 as the root and element 2 as the leaf.
    records::List<Group> groups;
    Group root = records::fixture::group(numbered_id(100));
    root.port = 2200;
    root.username = Text("deploy");
    groups.push_back(root);
    groups.push_back(records::fixture::group(numbered_id(101), numbered_id(100)));
    Group leaf = records::fixture::group(numbered_id(102), numbered_id(101));
    leaf.username = Text("");
    groups.push_back(leaf);
    return groups;
}

TEST(PortableEffectiveHosts, FoldsTheGroupChainIntoPortAndUsername) {
    struct Case {
        std::string name;
        std::optional<std::size_t> group;
        std::optional<std::uint16_t> port;
        std::string username;
        std::uint16_t expected_port;
        std::string expected_username;
    };
    // The nearest usable value wins, starting with the host itself. From group 102 the empty
    // username is passed over and 101 has none, so deploy comes from 100. Without a group the port
    // falls back to 22 and the username stays empty.
    const Case cases[] = {
        {"grandparent supplies both", 101, std::nullopt, "", 2200, "deploy"},
        {"an empty group username is skipped", 102, std::nullopt, "", 2200, "deploy"},
        {"own values win", 102, 2222, "me", 2222, "me"},
        {"no group and no port", std::nullopt, std::nullopt, "", 22, ""},
    };
    for (const auto& c : cases) {
        Host h = records::fixture::host(numbered_id(1), c.username);
        h.port = c.port;
        // Identity, tags and notes are filled in so that the comparison can tell what is dropped
        // from what is kept.
        h.identity_id = Text(numbered_id(50));
        h.tags.push_back(Text("t"));
        h.notes = "n";
        if (c.group)
            h.group_id = Text(numbered_id(*c.group));
        records::List<Host> hosts;
        hosts.push_back(h);
        auto effective = effective_hosts(hosts, chain_groups());
        ASSERT_EQ(effective.size(), 1u);
        // Starting from a copy of the input makes an unexpected change to any other compared field
        // fail too. Port and username are resolved, and the identity and group links are cleared.
        Host expected = h;
        expected.port = c.expected_port;
        expected.username = Text(c.expected_username);
        expected.identity_id.reset();
        expected.group_id.reset();
        EXPECT_EQ(effective[0], expected) << c.name;
    }
}

TEST(PortableEffectiveHosts, RefusesBrokenChains) {
    auto with_group = [](std::size_t group) {
        records::List<Host> hosts;
        hosts.push_back(records::fixture::host(numbered_id(1)));
        hosts.back().group_id = Text(numbered_id(group));
        return hosts;
    };
    auto duplicated = chain_groups();
    duplicated.push_back(duplicated[0]);
    auto orphan = chain_groups();
    // The host's own group exists here; the chain breaks at the root, whose parent 999 is not in
    // the list.
    orphan[0].parent_id = Text(numbered_id(999));
    auto cycle = chain_groups();
    // The root now points back at the leaf, so the chain runs 102, 101, 100, 102. A walk without
    // cycle detection would never arrive at a group without a parent.
    cycle[0].parent_id = Text(numbered_id(102));
    EXPECT_EQ(vault_test::error_of([&] { effective_hosts(with_group(100), duplicated); }),
              "Duplicate group identifier");
    EXPECT_EQ(vault_test::error_of([&] { effective_hosts(with_group(7), chain_groups()); }),
              "Group not found");
    EXPECT_EQ(vault_test::error_of([&] { effective_hosts(with_group(102), orphan); }), "Group not found");
    EXPECT_EQ(vault_test::error_of([&] { effective_hosts(with_group(102), cycle); }),
              "Group hierarchy cycle");
}

VaultData export_document() {
    VaultData d;
    d.identities.push_back(records::fixture::identity(numbered_id(50)));
    d.groups = chain_groups();
    // Drops the leaf's empty username, so neither 102 nor 101 offers a port or username and web
    // takes both from 100.
    d.groups[2].username.reset();
    Host web = records::fixture::host(numbered_id(1), "");
    web.label = "web \"prod\" B\u00fcro";
    web.address = "web.example.com";
    web.group_id = Text(numbered_id(102));
    web.identity_id = Text(numbered_id(50));
    web.tags = {Text("prod"), Text("eu")};
    web.notes = "line1\nline2\t\x1b/";
    Host db = records::fixture::host(numbered_id(2));
    db.label = "db";
    db.address = "10.0.0.5";
    // This host has a group as well as its own port and username, which must win over 2200 and
    // deploy.
    Host cache = records::fixture::host(numbered_id(3), "ops");
    cache.label = "cache";
    cache.port = 2222;
    cache.group_id = Text(numbered_id(101));
    d.hosts = {web, db, cache};
    return d;
}

TEST(PortableExport, WritesPrettyDocumentWithGroupsFoldedIn) {
    // Compared byte for byte: two-space indent, [] for an empty list, non-ASCII letters unescaped
    // and no line feed at the end. Ids, versions and links are not written.
    const std::string expected = R"({
  "format": "brindmark-hosts",
  "version": 1,
  "hosts": [
    {
      "label": "web \"prod\" Büro",
      "address": "web.example.com",
      "port": 2200,
      "username": "deploy",
      "tags": [
        "prod",
        "eu"
      ],
      "notes": "line1\nline2\t\u001b/"
    },
    {
      "label": "db",
      "address": "10.0.0.5",
      "port": 22,
      "username": "root",
      "tags": [],
      "notes": ""
    },
    {
      "label": "cache",
      "address": "host.example.com",
      "port": 2222,
      "username": "ops",
      "tags": [],
      "notes": ""
    }
  ]
})";
    SecretString text = export_hosts(export_document());
    EXPECT_EQ(text.view(), expected);
    // An independent writer lays the same value out identically.
    EXPECT_EQ(nlohmann::ordered_json::parse(text.view()).dump(2), expected);

    // Reading it back recreates the hosts without groups, with the effective ports and usernames.
    EXPECT_EQ(summaries(preview(text.view(), "json")),
              (std::vector<std::string>{
                  "web \"prod\" B\u00fcro | web.example.com | 2200 | "
                  "deploy | ok | ",
                  "db | 10.0.0.5 | 22 | root | ok | ",
                  "cache | host.example.com | 2222 | ops | ok | ",
              }));
}

TEST(PortableExport, EmptyVaultWritesAnEmptyListThatDoesNotImport) {
    SecretString text = export_hosts(VaultData{});
    // An empty vault exports without an error, but an import needs at least one host, so this
    // output cannot be read back.
    EXPECT_EQ(text.view(), "{\n  \"format\": \"brindmark-hosts\",\n  \"version\": 1,\n  \"hosts\": []\n}");
    EXPECT_EQ(vault_test::error_of([&] { preview(text.view(), "json"); }),
              "Import must contain 1\u20132000 hosts");
}

TEST(PortableExport, RefusesInvalidAndOversizedVaults) {
    VaultData invalid = export_document();
    // One invalid host is enough to refuse the whole export.
    invalid.hosts[1].address = "two words";
    EXPECT_EQ(chain_of([&] { export_hosts(invalid); }), "Invalid SSH endpoint");

    // Raw text above the cap is refused before anything is written.
    auto many = [](std::size_t notes, char fill) {
        // The notes decide the size. The cap is 8,388,608 bytes: 2000 * 4200 is 8,400,000 and
        // exceeds it raw, while 2000 * 4100 quotes are 8,200,000 raw but 16,400,000 once escaped.
        VaultData d;
        for (std::size_t i = 0; i < 2000; ++i) {
            d.hosts.push_back(records::fixture::host(numbered_id(i + 1)));
            d.hosts.back().notes = Text(std::string(notes, fill));
        }
        return d;
    };
    EXPECT_EQ(chain_of([&] { export_hosts(many(4200, 'n')); }), "Portable export exceeds 8 MiB");
    // Within the raw cap, but escaping doubles every quote: the capped writer stops it.
    EXPECT_EQ(chain_of([&] { export_hosts(many(4100, '"')); }),
              "Portable export failed or exceeded 8 MiB: Portable export exceeds 8 MiB");
    // The notes take 7,800,000 bytes, which leaves about 294 bytes a host for its other fields,
    // the keys and the indentation.
    EXPECT_NO_THROW(export_hosts(many(3900, 'n')));
}

TEST(PortableExport, CappedWriterAcceptsUpToTheCapExactly) {
    SecretString out;
    // The first two writes fill the cap exactly, 4 + 6 bytes. After that an empty write still
    // passes, and one more byte throws and leaves the output as it was. The message is fixed text,
    // so it names 8 MiB even with a cap of 10.
    Limited sink(out, 10);
    sink.write("1234");
    sink.write("567890");
    sink.write("");
    EXPECT_EQ(vault_test::error_of([&] { sink.write("x"); }), "Portable export exceeds 8 MiB");
    EXPECT_EQ(out.view(), "1234567890");
}

} // namespace
} // namespace tolvane::vault::portable
