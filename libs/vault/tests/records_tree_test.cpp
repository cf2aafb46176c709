// The document and its records as value trees: the same keys as the byte form, alphabetical objects,
// kind-aware equality, and reading back to the same document.

#include "records_fixture.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/testing/heap_watch.hpp"
#include "tolvane/vault/crypto.hpp"
#include "tolvane/vault/records.hpp"
#include "vault_test_support.hpp"

#include <gtest/gtest.h>

namespace tolvane::vault::records {
namespace {

// Parses with the last value winning for a repeated key, so a text that the byte reader refuses as
// a duplicate still becomes a tree here. RepeatedKeysInTextKeepTheLastValueOnlyInTreeForm depends
// on this setting.
json::Value tree_text(std::string_view text) {
    return json::parse(text, {json::Duplicates::LastWins});
}

// Turns the error half of the reader's result into an exception, so a test that expects success
// can use the document directly and an unwanted fault fails the test with its own sentence. The
// tree is taken by value: a caller that passes a named tree keeps its copy, and only the copy is
// consumed.
VaultData read_tree(json::Value tree) {
    auto result = deserialize(std::move(tree));
    if (auto* fault = std::get_if<Error>(&result))
        throw *fault;
    // std::get on a named variant yields a reference, so the explicit move is what takes the
    // document out of it instead of copying it.
    return std::move(std::get<VaultData>(result));
}

// The counterpart of read_tree for expected faults. A tree that reads without a fault gives the
// empty string, which differs from every sentence the tests expect, so an accepted tree shows up
// as a mismatch.
std::string fault_of(json::Value tree) {
    auto result = deserialize(std::move(tree));
    const auto* fault = std::get_if<Error>(&result);
    return fault ? fault->sentence() : "";
}

// A document tree with one record in `collection`.
std::string document_with(std::string_view collection, std::string_view record) {
    // Left without its closing brace and without a "layouts" key, so that either branch below can
    // finish it.
    std::string text = R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[])";
    if (collection == "layouts")
        return text + R"(,"layouts":[)" + std::string(record) + "]}";
    text += R"(,"layouts":[]})";
    // Searches for the quoted name together with its empty list. A collection name that is not in
    // the text gives npos, and replace then throws std::out_of_range, so a misspelled name cannot
    // quietly produce an empty document.
    auto at = text.find("\"" + std::string(collection) + "\":[]");
    // The 5 covers the two quotes, the colon and the two brackets around the name: for "hosts"
    // that is 5 + 5 = 10 characters, exactly the length of "hosts":[] in the text.
    return text.replace(at, collection.size() + 5,
                        "\"" + std::string(collection) + "\":[" + std::string(record) + "]");
}

// Spells out all ten host keys, with null for the absent links. The tests edit it by replacing
// exact pieces such as "port":22, so a change in its spelling must be repeated in the calls to
// host_with.
constexpr const char* kHost = R"({"id":"11111111111111111111111111111111","version":1,"label":"web",)"
                              R"("address":"h","port":22,"username":"u","identityId":null,"groupId":null,)"
                              R"("tags":[],"notes":""})";
// Holds only the keys a snippet cannot do without; the remaining ones are left out so that their
// defaults can be tested.
constexpr const char* kSnippet = R"({"id":"ccccccccccccccccccccccccccccccc1","label":"l","command":"c",)"
                                 R"("tags":[]})";

// Replaces the first occurrence only. The piece to replace must be present, because otherwise the
// position is npos and replace throws.
std::string host_with(std::string_view from, std::string_view to) {
    std::string host = kHost;
    return host.replace(host.find(from), from.size(), to);
}

// The tree is pasted in as raw JSON, so callers can pass "null" for no tree as well as malformed
// nodes that WorkspaceNode could not express.
std::string layout_with(std::string_view tree) {
    return std::string(R"({"id":"ddddddddddddddddddddddddddddddd1","label":"l","tabs":[],"activeTab":0,)") +
           R"("panes":null,"tree":)" + std::string(tree) + R"(,"orientation":"rows","ratio":50})";
}

// Takes the ratio as text rather than as a number, so that a value such as 256, too large for the
// 8-bit field, can be written at all.
std::string layout_ratio(std::string_view ratio) {
    return std::string(R"({"id":"ddddddddddddddddddddddddddddddd1","label":"l","tabs":[],"activeTab":0,)") +
           R"("panes":null,"orientation":"rows","ratio":)" + std::string(ratio) + "}";
}

// Runs two documents through the tree form: the hand-written rich one and the plaintext obtained
// by opening the golden container with its recovery secret. Equality of records alone would miss a
// change in the written form, so the result is also written out and compared byte for byte with
// the input.
TEST(Tree, DocumentsRoundTripExactly) {
    const std::string golden = vault_test::golden_bytes();
    crypto::Opened opened = crypto::open_recovery(golden, vault_test::kGoldenRecovery);
    const std::string golden_document(opened.plaintext().view());
    for (const std::string& bytes : {fixture::kRichDocument, golden_document}) {
        const VaultData document = read_document(bytes);
        const json::Value tree = serialize(document);
        // Passes a copy, since read_tree consumes its argument and the original tree is compared
        // again below.
        const VaultData back = read_tree(tree);
        EXPECT_EQ(back, document);
        EXPECT_EQ(write_document(back).view(), bytes);
        EXPECT_TRUE(json::equal(serialize(back), tree));
        // The tree's text is the same document with every object's keys in byte order.
        EXPECT_TRUE(json::equal(tree_text(json::dump(tree)), tree_text(bytes)));
    }
}

TEST(Tree, ObjectsListTheirKeysInByteOrder) {
    const VaultData rich = fixture::rich_document();
    // Optional fields that hold nothing, here port, groupId and identityId, appear as null and
    // empty texts as "", so the host lists all of its keys whatever it contains.
    EXPECT_EQ(
        json::dump(serialize(rich.hosts[1])),
        R"({"address":"10.0.0.5","groupId":null,"id":"22222222222222222222222222222222",)"
        R"("identityId":null,"label":"db","notes":"","port":null,"tags":[],"username":"","version":1})");
    // The nested split shows that the ordering applies at each level and not just to the outer
    // object: "first" comes before "orientation", and "type" comes last in the inner split too.
    EXPECT_EQ(json::dump(serialize(*rich.layouts[1].tree)),
              R"({"first":{"tab":0,"type":"leaf"},"orientation":"rows","ratio":40,)"
              R"("second":{"first":{"tab":1,"type":"leaf"},"orientation":"columns","ratio":60,)"
              R"("second":{"tab":2,"type":"leaf"},"type":"split"},"type":"split"})");
    // No split tree: no "tree" key, while the absent panes are null.
    const json::Value single = serialize(rich.layouts[2]);
    EXPECT_FALSE(single.contains("tree"));
    EXPECT_TRUE(single.at("panes").is_null());
    EXPECT_EQ(json::dump(serialize(rich.snippets[0])),
              R"({"command":"df -h","environment":"","favorite":false,"hostId":null,)"
              R"("id":"ccccccccccccccccccccccccccccccc1","kind":"command","label":"disk","notes":"",)"
              R"("project":"","steps":[],"tags":["ops"]})");
    // Integers are unsigned numbers, whatever their field width.
    EXPECT_TRUE(serialize(rich.hosts[0]).at("port").is_number_unsigned());
    EXPECT_TRUE(serialize(rich.layouts[0]).at("ratio").is_number_unsigned());
}

TEST(Tree, DeviceLocalTextsAreLeftOutOnlyWhenEmpty) {
    // A default document already carries schema 1 and its empty lists, which makes seven keys;
    // none of the four device-local texts is among them.
    const json::Value empty = serialize(VaultData{});
    EXPECT_EQ(
        json::dump(empty),
        R"({"groups":[],"hosts":[],"identities":[],"layouts":[],"schema":1,"snippets":[],"trusts":[]})");
    EXPECT_EQ(read_tree(empty), VaultData{});
    VaultData drafts;
    drafts.editor_drafts = Text("x");
    const json::Value tree = serialize(drafts);
    // Seven keys of the empty document plus editorDrafts. A count of 9 or more would mean that
    // another, still empty device-local text had been written.
    EXPECT_EQ(tree.size(), 8u);
    EXPECT_EQ(tree.at("editorDrafts"), "x");
    EXPECT_EQ(read_tree(tree), drafts);
}

TEST(Tree, AbsentKeysReadAsTheirDefaults) {
    // Both trees are read and the resulting documents compared, so a row states which spelled-out
    // values the shorter form stands for.
    struct Case {
        const char* name;
        std::string tree;
        std::string same_as;
    };
    const std::vector<Case> cases = {
        {"host_without_port_identity_group",
         document_with("hosts", R"({"id":"11111111111111111111111111111111","version":1,"label":"web",)"
                                R"("address":"h","username":"u","tags":[],"notes":""})"),
         document_with("hosts", host_with(R"("port":22)", R"("port":null)"))},
        {"snippet_defaults", document_with("snippets", kSnippet),
         document_with("snippets",
                       R"({"id":"ccccccccccccccccccccccccccccccc1","label":"l","command":"c","tags":[],)"
                       R"("kind":"command","project":"","environment":"","hostId":null,"favorite":false,)"
                       R"("notes":"","steps":[]})")},
        {"layout_without_tree_or_panes",
         document_with("layouts", R"({"id":"ddddddddddddddddddddddddddddddd1","label":"l","tabs":[],)"
                                  R"("activeTab":0,"orientation":"rows","ratio":50})"),
         document_with("layouts", layout_with("null"))},
        {"node_keys_in_any_order", document_with("layouts", layout_with(R"({"tab":0,"type":"leaf"})")),
         document_with("layouts", layout_with(R"({"type":"leaf","tab":0})"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_tree(tree_text(c.tree)), read_tree(tree_text(c.same_as)));
    }
    // A ratio that fits its width reads; the 20 to 80 rule is validation's.
    EXPECT_EQ(read_tree(tree_text(document_with("layouts", layout_ratio("255")))).layouts[0].ratio, 255);
    // Looks at the value itself, because the comparison in the table would also hold if both
    // readings gave the same wrong kind.
    EXPECT_EQ(read_tree(tree_text(document_with("snippets", kSnippet))).snippets[0].kind.view(), "command");
}

// Checks the exact sentences of the tree reader. They name the offending value and the expected
// type or fields, but carry no line and column, since a tree no longer knows where its values
// stood in a text.
TEST(Tree, FaultsAreTheByteReadersWithoutPosition) {
    struct Case {
        const char* name;
        std::string tree;
        std::string fault;
    };
    // Some rows mark boundaries that are easy to blur. A whole float such as 22.0 is still refused
    // for an integer field, and "kind":null is a fault although a missing "kind" takes its
    // default. The last order row omits both "address" and "id" and expects "id", so missing
    // fields follow the field order and not the alphabet.
    const std::vector<Case> cases = {
        {"device_text_null",
         R"({"syncState":null,"schema":1,"hosts":[],"groups":[],"identities":[],)"
         R"("trusts":[],"snippets":[]})",
         "invalid type: null, expected a string"},
        {"port_whole_float", document_with("hosts", host_with(R"("port":22)", R"("port":22.0)")),
         "invalid type: floating point `22.0`, expected u16"},
        {"port_negative", document_with("hosts", host_with(R"("port":22)", R"("port":-1)")),
         "invalid value: integer `-1`, expected u16"},
        {"port_too_large", document_with("hosts", host_with(R"("port":22)", R"("port":65536)")),
         "invalid value: integer `65536`, expected u16"},
        {"ratio_256", document_with("layouts", layout_ratio("256")),
         "invalid value: integer `256`, expected u8"},
        {"kind_null", document_with("snippets", std::string(kSnippet).insert(1, R"("kind":null,)")),
         "invalid type: null, expected a string"},
        {"host_extra_key", document_with("hosts", host_with(R"("notes":"")", R"("notes":"","zone":1)")),
         "unknown field `zone`, expected one of `id`, `version`, `label`, `address`, `port`, `username`, "
         "`identityId`, `groupId`, `tags`, `notes`"},
        {"document_extra_key",
         R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],)"
         R"("snippets":[],"extra":0})",
         "unknown field `extra`, expected one of `syncState`, `aiState`, `agentHistory`, `editorDrafts`, "
         "`schema`, `hosts`, `groups`, `identities`, `trusts`, `snippets`, `layouts`"},
        {"leaf_with_ratio", document_with("layouts", layout_with(R"({"type":"leaf","tab":0,"ratio":50})")),
         "unknown field `ratio`, expected `tab`"},
        {"unknown_node_type", document_with("layouts", layout_with(R"({"type":"pane","tab":0})")),
         "unknown variant `pane`, expected `leaf` or `split`"},
        {"node_without_type", document_with("layouts", layout_with(R"({"tab":0})")), "missing field `type`"},
        {"missing_required", R"({"schema":1,"hosts":[],"groups":[],"trusts":[],"snippets":[]})",
         "missing field `identities`"},
        // Present keys in ascending order first ("address" before "label"), then the first missing field.
        {"fault_order_present_keys", document_with("hosts", R"({"label":5,"address":5})"),
         "invalid type: integer `5`, expected a string"},
        {"fault_order_missing_after_present", document_with("hosts", R"({"zzz":1})"),
         "unknown field `zzz`, expected one of `id`, `version`, `label`, `address`, `port`, `username`, "
         "`identityId`, `groupId`, `tags`, `notes`"},
        {"fault_order_first_missing_in_field_order", document_with("hosts", R"({"notes":"","label":"x"})"),
         "missing field `id`"},
        {"not_an_object", "[]", "invalid type: sequence, expected struct VaultData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fault_of(tree_text(c.tree)), c.fault);
    }
}

TEST(Tree, RepeatedKeysInTextKeepTheLastValueOnlyInTreeForm) {
    // The text has no "layouts" key and still reads, so that list may be absent, unlike
    // "identities" in the faults table.
    const std::string text = R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],)"
                             R"("snippets":[],"aiState":"first","aiState":"last"})";
    EXPECT_EQ(read_tree(tree_text(text)).ai_state.view(), "last");
    // The position is the opening quote of the second "aiState": the 95 characters before it run
    // from the opening brace to the comma after "first".
    EXPECT_EQ(vault_test::error_of([&] { read_document(text); }),
              "duplicate field `aiState` at line 1 column 96");
}

TEST(Tree, EqualTreesExactlyWhenRecordsAreEqual) {
    const VaultData rich = fixture::rich_document();
    Host same = rich.hosts[0].clone();
    EXPECT_TRUE(json::equal(serialize(same), serialize(rich.hosts[0])));
    // One small change per entry, each to a fresh clone. The swap shows that tag order counts, and
    // the two resets that an absent value differs from a present one. The swap needs a host with
    // at least two tags.
    std::vector<std::function<void(Host&)>> changes = {
        [](Host& h) { h.version += 1; },
        [](Host& h) { h.port.reset(); },
        [](Host& h) { h.group_id.reset(); },
        [](Host& h) { h.tags.push_back(Text("x")); },
        [](Host& h) { std::swap(h.tags[0], h.tags[1]); },
        [](Host& h) { h.notes = Text("line1\nline2\t\x1b/ "); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(i);
        Host changed = rich.hosts[0].clone();
        changes[i](changed);
        // Guards the test itself: a change without effect, such as swapping two equal tags, would
        // make the tree comparison below meaningless. Being an ASSERT, it ends the test there.
        ASSERT_NE(changed, rich.hosts[0]);
        EXPECT_FALSE(json::equal(serialize(changed), serialize(rich.hosts[0])));
    }
}

// Plants a recognisable marker in a long text and in a short one, then reads one good and one
// faulty tree, so that both the successful path and the path that stops midway are covered.
TEST(Tree, ReadingWipesTheTreeItConsumes) {
    constexpr char kMarker[] = "Zq7TREE";
    VaultData marked = fixture::rich_document();
    marked.identities[0].secret = Text("Zq7TREE a private key text long enough for the heap");
    marked.ai_state = Text("Zq7TREE");
    // Both trees are built before the watched call, so that only the reading and the release of
    // what it consumed happen inside it.
    json::Value good = serialize(marked);
    json::Value bad = serialize(marked);
    bad["trusts"][0]["port"] = 1.5; // read after the identities: their texts are already copied
    int left = tolvane::testing::released_blocks_holding({tolvane::testing::pattern(kMarker)}, [&] {
        // The result is a temporary that dies at the end of this statement, still inside the
        // watched call, so the release of the read document is observed as well as that of the
        // tree.
        EXPECT_EQ(std::get<VaultData>(deserialize(std::move(good))).identities[0].secret.view().substr(0, 7),
                  "Zq7TREE");
        // Moving the tree in makes the reader consume this very object; a copy would leave the
        // original alive until after the watch has ended.
        EXPECT_EQ(fault_of(std::move(bad)), "invalid type: floating point `1.5`, expected u16");
    });
    EXPECT_EQ(left, 0);
}

} // namespace
} // namespace tolvane::vault::records
