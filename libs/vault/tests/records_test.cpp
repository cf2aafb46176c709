/*
 * Pins down the JSON form of vault records: what the readers accept, the exact error for what they
 * refuse, and the exact bytes the writer gives back. Records are read by two routes, from raw text
 * through read_document() and from a parsed json::Value through the other read functions, and both
 * must yield equal records. The text route also finds faults that a parsed value can no longer
 * show, such as a repeated key. The large table drives the parsed route, and the later tests join
 * both routes with the writer. Key order and error wording are part of what is tested.
 */
#include "records_fixture.hpp"
#include "tolvane/common/error.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace tolvane::vault::records {
namespace {

using namespace fixture;

// Reads one record from argument JSON (parsed with the last of repeated keys winning, as the shell does)
// and writes it back.
using ArgReader = std::function<std::string(const json::Value&)>;

// Read is a template argument and not a captured value, so the lambda holds no state, and readers
// of different record types fit the one ArgReader type. The type that Read returns picks the
// to_json() to use, which lets one table mix hosts, nodes and whole documents. A fault in Read
// leaves here as an exception and is turned into text by the test.
template <class Record, Record (*Read)(const json::Value&)> ArgReader reader() {
    return [](const json::Value& v) {
        return to_json(Read(v));
    };
}

struct ReaderCase {
    std::string name;
    ArgReader read;
    std::string input;
    // A row does not say which of the two it expects. The test puts either one into the same
    // string, so a record that reads where an error is due fails the row, and so does the reverse.
    std::string expected; // the written record, or the error
};

// This is the order in which the error lists the allowed keys, and the writer uses the same order
// for a host. Messages are compared whole, so a new host key must be added here as well as to the
// expected host outputs below.
const std::string kHostKeys = "`id`, `version`, `label`, `address`, `port`, `username`, `identityId`, "
                              "`groupId`, `tags`, `notes`";

// A host without `port`, `identityId` and `groupId`, the keys that may be left out. The braces are
// left off so that host_with() can append more keys.
constexpr const char* kHostBase =
    R"("id":"x","version":0,"label":"l","address":"a","username":"u","tags":[],"notes":"")";

// The extra text must be empty or begin with a comma, since it is pasted straight after the last
// base key. Passing `,"port":0` gives an object that ends in `"notes":"","port":0}`.
std::string host_with(const std::string& extra) {
    return std::string("{") + kHostBase + extra + "}";
}

const std::string kMinimalHostOut =
    R"({"id":"x","version":0,"label":"l","address":"a","port":null,"username":"u","identityId":null,)"
    R"("groupId":null,"tags":[],"notes":""})";
const std::string kHostUnknown = "unknown field `extra`, expected one of " + kHostKeys;
// Zero fits u16, so it is read and written back as 0, which stays distinct from the null of an
// absent port. The reader checks the integer type and leaves the meaning of the number alone.
const std::string kHostWithPort0 = host_with(R"(,"port":0)");
const std::string kHostPort0Out =
    R"({"id":"x","version":0,"label":"l","address":"a","port":0,"username":"u","identityId":null,)"
    R"("groupId":null,"tags":[],"notes":""})";
// An explicit null on an optional key must give the same record as leaving the key out, so this
// input shares its expected output with the minimal host.
const std::string kHostPortNull = host_with(R"(,"port":null,"groupId":null)");
const std::string kHostExtra = host_with(R"(,"extra":1)");
// 65536 is one above the largest u16, and -1 below is one under the smallest, so the two cover
// both ends of the range. Both are reported as an invalid value, not an invalid type, because they
// are still integers.
const std::string kHost65536 = host_with(R"(,"port":65536)");
const std::string kHostNeg = host_with(R"(,"port":-1)");
// A float is refused by its type even when it is whole: 22.0 is not read as 22, and the message
// keeps the `.0`.
const std::string kHostFloat = host_with(R"(,"port":22.0)");
const std::string kHostTags =
    R"({"id":"x","version":0,"label":"l","address":"a","username":"u","tags":"x","notes":""})";
const std::string kHostVersion =
    R"({"id":"x","version":1.5,"label":"l","address":"a","username":"u","tags":[],"notes":""})";
// `label` is not optional, so null is a wrong type here and does not stand for an absent key as it
// does for `port`.
const std::string kHostNullLabel =
    R"({"id":"x","version":0,"label":null,"address":"a","username":"u","tags":[],"notes":""})";
// The first tag is valid, so the fault is found only if the reader checks the elements after it as
// well.
const std::string kHostTagNumber =
    R"({"id":"x","version":0,"label":"l","address":"a","username":"u","tags":["a",7],"notes":""})";

// Two orders decide which error is reported. Present keys are handled in ascending order, so a
// wrong `address` is named before an unknown `zzz`. Absent keys are named in declared order:
// `{"id":"x","version":0}` lacks both `address` and `label`, and `label` is reported. Null means
// absent for optional keys such as `hostId` and `tree`, but is a wrong type for keys that merely
// have a default, such as `kind` and `steps`. Integer limits are those of the type alone: a ratio
// of 255 reads and 256 does not.
const ReaderCase kReaderCases[] = {
    {"host_minimal_writes_absent_as_null", reader<Host, read_host>(), host_with(""), kMinimalHostOut},
    {"host_port_null_and_group_null_are_absent", reader<Host, read_host>(), kHostPortNull, kMinimalHostOut},
    {"host_port_zero_reads", reader<Host, read_host>(), kHostWithPort0, kHostPort0Out},
    {"host_unknown_key", reader<Host, read_host>(), kHostExtra, kHostUnknown},
    {"host_missing_label", reader<Host, read_host>(), R"({"id":"x","version":0})", "missing field `label`"},
    {"host_port_too_large", reader<Host, read_host>(), kHost65536,
     "invalid value: integer `65536`, expected u16"},
    {"host_port_negative", reader<Host, read_host>(), kHostNeg, "invalid value: integer `-1`, expected u16"},
    {"host_port_float", reader<Host, read_host>(), kHostFloat,
     "invalid type: floating point `22.0`, expected u16"},
    {"host_version_fraction", reader<Host, read_host>(), kHostVersion,
     "invalid type: floating point `1.5`, expected u64"},
    {"host_label_null", reader<Host, read_host>(), kHostNullLabel, "invalid type: null, expected a string"},
    {"host_tags_not_a_list", reader<Host, read_host>(), kHostTags,
     "invalid type: string \"x\", expected a sequence"},
    {"host_tag_not_text", reader<Host, read_host>(), kHostTagNumber,
     "invalid type: integer `7`, expected a string"},
    {"host_not_an_object", reader<Host, read_host>(), "[]", "invalid type: sequence, expected struct Host"},
    // Present keys are read (in ascending order) before a missing key is reported.
    {"host_fault_of_present_key_before_missing", reader<Host, read_host>(), R"({"label":5})",
     "invalid type: integer `5`, expected a string"},
    {"host_faults_in_key_order", reader<Host, read_host>(), R"({"zzz":1,"address":5})",
     "invalid type: integer `5`, expected a string"},
    {"group_minimal", reader<Group, read_group>(), R"({"id":"g","label":"l"})",
     R"({"id":"g","label":"l","parentId":null,"username":null,"port":null,"identityId":null})"},
    {"group_unknown_key", reader<Group, read_group>(), R"({"id":"g","label":"l","ports":1})",
     "unknown field `ports`, expected one of `id`, `label`, `parentId`, `username`, `port`, `identityId`"},
    {"group_port_out_of_range", reader<Group, read_group>(), R"({"id":"g","label":"l","port":70000})",
     "invalid value: integer `70000`, expected u16"},
    {"group_not_an_object", reader<Group, read_group>(), "\"g\"",
     "invalid type: string \"g\", expected struct Group"},
    {"identity_missing_sync_secret", reader<Identity, read_identity>(),
     R"({"id":"i","name":"n","kind":"password","secret":"s","keyPassphrase":""})",
     "missing field `syncSecret`"},
    {"identity_sync_secret_not_boolean", reader<Identity, read_identity>(),
     R"({"id":"i","name":"n","kind":"password","secret":"s","keyPassphrase":"","syncSecret":1})",
     "invalid type: integer `1`, expected a boolean"},
    {"identity_not_an_object", reader<Identity, read_identity>(), "null",
     "invalid type: null, expected struct Identity"},
    {"trust_port_required", reader<Trust, read_trust>(),
     R"({"address":"a","algorithm":"x","fingerprint":"f"})", "missing field `port`"},
    {"trust_port_null", reader<Trust, read_trust>(),
     R"({"address":"a","port":null,"algorithm":"x","fingerprint":"f"})", "invalid type: null, expected u16"},
    {"trust_not_an_object", reader<Trust, read_trust>(), "1",
     "invalid type: integer `1`, expected struct Trust"},
    {"snippet_defaults", reader<Snippet, read_snippet>(), R"({"id":"s","label":"l","command":"c","tags":[]})",
     R"({"id":"s","label":"l","command":"c","tags":[],"kind":"command","project":"","environment":"",)"
     R"("hostId":null,"favorite":false,"notes":"","steps":[]})"},
    {"snippet_host_null_is_absent", reader<Snippet, read_snippet>(),
     R"({"id":"s","label":"l","command":"c","tags":[],"hostId":null,"kind":"note"})",
     R"({"id":"s","label":"l","command":"c","tags":[],"kind":"note","project":"","environment":"",)"
     R"("hostId":null,"favorite":false,"notes":"","steps":[]})"},
    {"snippet_kind_null", reader<Snippet, read_snippet>(),
     R"({"id":"s","label":"l","command":"c","tags":[],"kind":null})",
     "invalid type: null, expected a string"},
    {"snippet_favorite_null", reader<Snippet, read_snippet>(),
     R"({"id":"s","label":"l","command":"c","tags":[],"favorite":null})",
     "invalid type: null, expected a boolean"},
    {"snippet_steps_null", reader<Snippet, read_snippet>(),
     R"({"id":"s","label":"l","command":"c","tags":[],"steps":null})",
     "invalid type: null, expected a sequence"},
    {"snippet_missing_tags", reader<Snippet, read_snippet>(), R"({"id":"s","label":"l","command":"c"})",
     "missing field `tags`"},
    {"snippet_unknown_key", reader<Snippet, read_snippet>(),
     R"({"id":"s","label":"l","command":"c","tags":[],"host":"h"})",
     "unknown field `host`, expected one of `id`, `label`, `command`, `tags`, `kind`, `project`, "
     "`environment`, "
     "`hostId`, `favorite`, `notes`, `steps`"},
    {"step_missing_expected", reader<RunbookStep, read_runbook_step>(), R"({"label":"l","command":"c"})",
     "missing field `expected`"},
    {"step_not_an_object", reader<RunbookStep, read_runbook_step>(), "[]",
     "invalid type: sequence, expected struct RunbookStep"},
    {"tab_unknown_key", reader<WorkspaceTab, read_workspace_tab>(), R"({"hostId":"h","title":"t","x":1})",
     "unknown field `x`, expected `hostId` or `title`"},
    {"tab_not_an_object", reader<WorkspaceTab, read_workspace_tab>(), "0",
     "invalid type: integer `0`, expected struct WorkspaceTab"},
    {"layout_tree_null_is_absent", reader<WorkspaceTemplate, read_workspace_template>(),
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"tree":null,"orientation":"rows","ratio":10})",
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"panes":null,"orientation":"rows","ratio":10})"},
    {"layout_panes_equal_reads", reader<WorkspaceTemplate, read_workspace_template>(),
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"panes":[1,1],"orientation":"rows","ratio":255})",
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"panes":[1,1],"orientation":"rows","ratio":255})"},
    {"layout_panes_one", reader<WorkspaceTemplate, read_workspace_template>(),
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"panes":[1],"orientation":"rows","ratio":50})",
     "invalid length 1, expected an array of length 2"},
    {"layout_panes_three", reader<WorkspaceTemplate, read_workspace_template>(),
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"panes":[0,1,2],"orientation":"rows","ratio":50})",
     "invalid length 3, expected an array of length 2"},
    {"layout_panes_not_integers", reader<WorkspaceTemplate, read_workspace_template>(),
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"panes":[0,-1],"orientation":"rows","ratio":50})",
     "invalid value: integer `-1`, expected u64"},
    {"layout_ratio_256", reader<WorkspaceTemplate, read_workspace_template>(),
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"orientation":"rows","ratio":256})",
     "invalid value: integer `256`, expected u8"},
    {"layout_ratio_negative", reader<WorkspaceTemplate, read_workspace_template>(),
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"orientation":"rows","ratio":-1})",
     "invalid value: integer `-1`, expected u8"},
    {"layout_ratio_whole_float", reader<WorkspaceTemplate, read_workspace_template>(),
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"orientation":"rows","ratio":50.0})",
     "invalid type: floating point `50.0`, expected u8"},
    {"layout_missing_orientation", reader<WorkspaceTemplate, read_workspace_template>(),
     R"({"id":"l","label":"l","tabs":[],"activeTab":0,"ratio":50})", "missing field `orientation`"},
    {"node_type_last", reader<WorkspaceNode, read_workspace_node>(), R"({"tab":3,"type":"leaf"})",
     R"({"type":"leaf","tab":3})"},
    {"node_split_any_key_order", reader<WorkspaceNode, read_workspace_node>(),
     R"({"second":{"tab":1,"type":"leaf"},"ratio":30,"type":"split","first":{"type":"leaf","tab":0},)"
     R"("orientation":"rows"})",
     R"({"type":"split","orientation":"rows","ratio":30,"first":{"type":"leaf","tab":0},)"
     R"("second":{"type":"leaf","tab":1}})"},
    {"node_without_type", reader<WorkspaceNode, read_workspace_node>(), R"({"tab":0})",
     "missing field `type`"},
    {"node_unknown_variant", reader<WorkspaceNode, read_workspace_node>(), R"({"type":"Leaf","tab":0})",
     "unknown variant `Leaf`, expected `leaf` or `split`"},
    {"node_numeric_type", reader<WorkspaceNode, read_workspace_node>(), R"({"type":0,"tab":0})",
     "invalid type: integer `0`, expected variant identifier"},
    {"node_leaf_with_ratio", reader<WorkspaceNode, read_workspace_node>(),
     R"({"type":"leaf","tab":0,"ratio":50})", "unknown field `ratio`, expected `tab`"},
    {"node_split_with_tab", reader<WorkspaceNode, read_workspace_node>(),
     R"({"type":"split","orientation":"rows","ratio":50,"tab":0,"first":{"type":"leaf","tab":0},)"
     R"("second":{"type":"leaf","tab":1}})",
     "unknown field `tab`, expected one of `orientation`, `ratio`, `first`, `second`"},
    {"node_split_missing_second", reader<WorkspaceNode, read_workspace_node>(),
     R"({"type":"split","orientation":"rows","ratio":50,"first":{"type":"leaf","tab":0}})",
     "missing field `second`"},
    {"node_nested_not_an_object", reader<WorkspaceNode, read_workspace_node>(),
     R"({"type":"split","orientation":"rows","ratio":50,"first":"x","second":{"type":"leaf","tab":1}})",
     "invalid type: string \"x\", expected internally tagged enum WorkspaceNode"},
    {"node_nested_fault", reader<WorkspaceNode, read_workspace_node>(),
     R"({"type":"split","orientation":"rows","ratio":50,"first":{"type":"leaf"},"second":{"type":"leaf","tab":1}})",
     "missing field `tab`"},
    {"document_sync_state_null", reader<VaultData, read_document_value>(),
     R"({"syncState":null,"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[]})",
     "invalid type: null, expected a string"},
    {"document_layouts_null", reader<VaultData, read_document_value>(),
     R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[],"layouts":null})",
     "invalid type: null, expected a sequence"},
    {"document_missing_snippets", reader<VaultData, read_document_value>(),
     R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[]})", "missing field `snippets`"},
    {"document_schema_over_u32", reader<VaultData, read_document_value>(),
     R"({"schema":4294967296,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[]})",
     "invalid value: integer `4294967296`, expected u32"},
    {"document_not_an_object", reader<VaultData, read_document_value>(), "[]",
     "invalid type: sequence, expected struct VaultData"},
    {"document_nested_record_fault", reader<VaultData, read_document_value>(),
     R"({"schema":1,"hosts":[],"groups":[],"identities":[{"id":"i"}],"trusts":[],"snippets":[]})",
     "missing field `name`"},
};

// One process for the whole table: each row names itself in a failure.
TEST(RecordReaders, ReadOrNameTheFault) {
    for (const auto& c : kReaderCases) {
        SCOPED_TRACE(c.name);
        // Repeated keys are settled while parsing, before a reader sees the value, so no row can
        // test for them. RefusesWhatOnlyTextCanCarry does that on the text route.
        json::Value v = json::parse(c.input, {json::Duplicates::LastWins});
        std::string got;
        try {
            got = c.read(v);
        } catch (const Error& e) {
            // An exception that is not an Error is not caught here; it ends the test at this row
            // and leaves the later rows unrun.
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

// ---- the byte reader ----

TEST(RecordBytes, MinimalDocumentGainsLayoutsAndLeavesOutDeviceLocalTexts) {
    VaultData d =
        read_document(R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[]})");
    // Unlike `snippets`, whose absence is an error, `layouts` may be left out of the text and
    // becomes an empty list. The four texts checked here start out empty in the same way.
    EXPECT_TRUE(d.sync_state.empty() && d.ai_state.empty() && d.agent_history.empty() &&
                d.editor_drafts.empty());
    EXPECT_EQ(
        write_document(d).view(),
        R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[],"layouts":[]})");
}

TEST(RecordBytes, DeviceLocalTextsWrittenOnlyWhenNotEmptyAndFirst) {
    VaultData d = read_document(
        R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[],"aiState":"a","syncState":""})");
    // An empty text counts the same as an absent one, so the `syncState` given above is not
    // written back. `aiState` moves ahead of `schema` although it came near the end of the input.
    EXPECT_EQ(
        write_document(d).view(),
        R"({"aiState":"a","schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[],"layouts":[]})");
    d.sync_state = "s";
    // The writer fixes the order of these texts, whatever the order in which they were set:
    // `syncState` comes before `aiState` though it was filled in later. Thirty characters reach
    // exactly to the closing quote of the second value.
    EXPECT_EQ(write_document(d).view().substr(0, 30), R"({"syncState":"s","aiState":"a")");
}

TEST(RecordBytes, RefusesWhatOnlyTextCanCarry) {
    // The opening brace is left off so that each case can add it and then append its own `hosts`.
    // With the brace this prefix is 65 characters long, which the columns below rely on.
    const std::string base = R"("schema":1,"groups":[],"identities":[],"trusts":[],"snippets":[])";
    struct Case {
        std::string input;
        std::string error;
    };
    // Columns count from 1. The second `label` opens at column 110. In the next row `,"hosts":[]}`
    // takes 12 characters after the first 65, then comes a space, so the stray x stands at 79. In
    // the row of brackets, 127 levels pass and the 128th is refused on the spot. An unknown key is
    // reported without a position.
    const Case cases[] = {
        {"{" + base + R"(,"hosts":[{"id":"x","version":1,"label":"a","label":"b"}]})",
         "duplicate field `label` at line 1 column 110"},
        {"{" + base + R"(,"hosts":[]} x)", "trailing characters at line 1 column 79"},
        {"\xef\xbb\xbf{" + base + R"(,"hosts":[]})", ""},
        {std::string(100000, '[') + std::string(100000, ']'),
         "recursion limit exceeded at line 1 column 128"},
        {"{" + base + R"(,"hosts":[{"id":"x","version":1,"label":"a","zzz":1}]})",
         "unknown field `zzz`, expected one of " + kHostKeys},
    };
    for (const auto& c : cases) {
        std::string got = error_of([&] { read_document(c.input); });
        // An empty expected error means that any refusal will do, since error_of() gives "(no
        // error)" when nothing was thrown.
        if (c.error.empty())
            EXPECT_NE(got, "(no error)") << "byte-order mark accepted";
        else
            EXPECT_EQ(got, c.error);
    }
}

// A split tree nested far beyond any valid layout fails cleanly, from text and from an already parsed
// argument (which the shell may hand over without a depth limit).
TEST(RecordBytes, DeepTreesFailCleanly) {
    // This opening part stops right after the `tree` key. The loop then nests 5000 splits, each
    // inside the `second` of the one before, and a leaf fills the innermost. The 5000 braces close
    // the splits, and the last three characters close the layout, its list and the document. The
    // text is well formed, so depth is its only syntax-level obstacle.
    std::string deep =
        R"({"schema":1,"hosts":[],"groups":[],"identities":[],"trusts":[],"snippets":[],"layouts":[)"
        R"({"id":"l","label":"l","tabs":[],"activeTab":0,"orientation":"rows","ratio":50,"tree":)";
    for (int i = 0; i < 5000; ++i)
        deep +=
            R"({"type":"split","orientation":"rows","ratio":50,"first":{"type":"leaf","tab":0},"second":)";
    deep += R"({"type":"leaf","tab":1})";
    deep += std::string(5000, '}') + "}]}";
    // The sentence is exactly 24 characters long. The cut drops the line and column that this
    // error carries when it comes from text.
    EXPECT_EQ(error_of([&] { read_document(deep); }).substr(0, 24), "recursion limit exceeded");
}

// Builds a tree whose longest path has the given number of nodes: 1 gives a lone leaf, and 3 gives
// a split whose `second` is a split of two leaves. It grows from the bottom up in a loop, so
// building a very deep chain needs no recursion.
json::Value chain_of_nodes(int nodes) {
    json::Value node = {{"type", "leaf"}, {"tab", 0}};
    for (int i = 1; i < nodes; ++i) {
        json::Value split = json::Value::object();
        split["type"] = "split";
        split["orientation"] = "rows";
        split["ratio"] = 50;
        split["first"] = {{"type", "leaf"}, {"tab", 1}};
        // Moving hands the finished subtree to its new parent. A copy would repeat the whole chain
        // on each round, which adds up over thousands of levels.
        split["second"] = std::move(node);
        node = std::move(split);
    }
    return node;
}

TEST(RecordArguments, TreeDepthGuard) {
    // The two lengths sit on either side of the limit, so a guard that is off by one fails here.
    // It is the same limit that the text parser shows with nested brackets, but this route has no
    // position to report.
    EXPECT_NO_THROW(read_workspace_node(chain_of_nodes(127)));
    EXPECT_EQ(error_of([] { read_workspace_node(chain_of_nodes(128)); }), "recursion limit exceeded");
    json::Value layout =
        json::parse(R"({"id":"l","label":"l","tabs":[],"activeTab":0,"orientation":"rows","ratio":50})");
    // The guard must also hold when the tree is reached through a layout. At 20000 levels, a
    // reader that recursed freely would risk running out of stack.
    layout["tree"] = chain_of_nodes(20000);
    EXPECT_EQ(error_of([&] { read_workspace_template(layout); }), "recursion limit exceeded");
}

// ---- the writer ----

TEST(RecordWriter, RichDocumentGoldenBytes) {
    VaultData d = rich_document();
    // The fixture's record and its literal text describe the same document, so a change to one
    // needs the same change to the other. A difference in key order or spacing shows up here as a
    // byte difference.
    EXPECT_EQ(write_document(d).view(), kRichDocument);
    EXPECT_NO_THROW(d.validate());
}

TEST(RecordWriter, ReadOfWriteIsEqualAndCopiesAreEqualButIndependent) {
    VaultData d = rich_document();
    VaultData again = read_document(write_document(d));
    EXPECT_EQ(again, d);
    VaultData copy = d.clone();
    EXPECT_EQ(copy, d);
    // The edit goes through the pointer held by the split, so it would reach the original too if
    // clone() had shared the nodes. The inequality below cannot show that, because the changed tag
    // alone makes the two differ. The final comparison with the golden text is what proves the
    // original's tree and tags are untouched. layouts[1] must hold a tree with a split at its
    // root, or std::get would throw.
    auto& split = std::get<WorkspaceNode::Split>(copy.layouts[1].tree->value);
    split.second->value = WorkspaceNode::Leaf{7};
    copy.hosts[0].tags[0] = "changed";
    EXPECT_NE(copy, d);
    EXPECT_EQ(write_document(d).view(), kRichDocument);
}

// Each record kind, read back from its own text and from its own tree, is the record again and writes the
// same text: the reader and the writer of every kind agree on its keys.
TEST(RecordWriter, EveryRecordKindRoundTripsThroughTextAndTree) {
    const VaultData d = rich_document();
    // Takes a record and the reader for its kind, and tries two paths. The first goes through
    // text, which is parsed, read and written again. The second hands the tree from serialize()
    // straight to the reader, so a mismatch there points at the tree and not at the parsing. The
    // reader is passed by plain name and its type is deduced, so that name must not be overloaded.
    auto check = [](const auto& record, auto read) {
        const std::string text = to_json(record);
        const auto again = read(json::parse(text));
        EXPECT_EQ(again, record) << text;
        EXPECT_EQ(to_json(again), text);
        EXPECT_EQ(read(serialize(record)), record) << text;
    };
    // The document goes through the reader for parsed values, not through read_document(). The
    // loops then repeat the check on the parts, so that a failure names the smallest record that
    // does not survive the trip.
    check(d, read_document_value);
    for (const auto& host : d.hosts)
        check(host, read_host);
    for (const auto& group : d.groups)
        check(group, read_group);
    for (const auto& identity : d.identities)
        check(identity, read_identity);
    for (const auto& trust : d.trusts)
        check(trust, read_trust);
    for (const auto& snippet : d.snippets) {
        check(snippet, read_snippet);
        for (const auto& step : snippet.steps)
            check(step, read_runbook_step);
    }
    for (const auto& layout : d.layouts) {
        check(layout, read_workspace_template);
        for (const auto& tab : layout.tabs)
            check(tab, read_workspace_tab);
    }
    const WorkspaceNode& tree = *d.layouts[1].tree;
    check(tree, read_workspace_node);
    check(*tree.as_split()->first, read_workspace_node);  // a leaf
    check(*tree.as_split()->second, read_workspace_node); // a split of leaves
    // These confirm the shape that the checks above count on. If the fixture changed so that both
    // children were leaves, a split below the root would no longer be covered.
    EXPECT_TRUE(tree.as_split()->first->as_leaf());
    EXPECT_TRUE(tree.as_split()->second->as_split());
}

TEST(RecordWriter, LooseInputBecomesCanonical) {
    // Keys are out of order, optional ones are null or absent, and there is white space around the
    // document and between its tokens. The empty `editorDrafts` is there to be dropped.
    const std::string loose = R"( {
      "snippets": [{"tags": [], "command": "ls", "label": "l", "id": "s"}],
      "layouts": [{"ratio": 50, "orientation": "rows", "activeTab": 0, "tabs": [], "label": "x", "id": "l",
                   "tree": null, "panes": null}],
      "trusts": [], "identities": [], "groups": [{"label": "g", "id": "g", "port": 2200}],
      "hosts": [{"notes": "", "tags": ["t"], "username": "", "address": "a", "label": "l", "version": 7,
                 "id": "h", "port": null}],
      "schema": 1, "editorDrafts": ""
    } )";
    // Absent and null optional keys both come out as null, except `tree`, which is left out, while
    // the empty host `username` stays an empty string. Ids such as `h` and `g` are read without
    // complaint, so reading checks keys and types but not the form of an identifier.
    EXPECT_EQ(
        write_document(read_document(loose)).view(),
        R"({"schema":1,"hosts":[{"id":"h","version":7,"label":"l","address":"a","port":null,"username":"",)"
        R"("identityId":null,"groupId":null,"tags":["t"],"notes":""}],"groups":[{"id":"g","label":"g",)"
        R"("parentId":null,"username":null,"port":2200,"identityId":null}],"identities":[],"trusts":[],)"
        R"("snippets":[{"id":"s","label":"l","command":"ls","tags":[],"kind":"command","project":"",)"
        R"("environment":"","hostId":null,"favorite":false,"notes":"","steps":[]}],"layouts":[{"id":"l",)"
        R"("label":"x","tabs":[],"activeTab":0,"panes":null,"orientation":"rows","ratio":50}]})");
}

TEST(RecordWriter, DefaultSnippet) {
    // These are the same defaults the reader fills in for a snippet that gives just its id, label,
    // command and tags, as the snippet_defaults row shows. The two have to be changed together.
    EXPECT_EQ(to_json(Snippet::make_default()),
              R"({"id":"","label":"","command":"","tags":[],"kind":"command","project":"","environment":"",)"
              R"("hostId":null,"favorite":false,"notes":"","steps":[]})");
}

TEST(RecordArguments, SameRecordFromArgumentsAndFromBytes) {
    VaultData d = rich_document();
    // Parsed once and then read in pieces, so that a nested record is shown to read the same on
    // its own as it does within the whole document.
    json::Value doc = json::parse(kRichDocument);
    EXPECT_EQ(read_snippet(doc["snippets"][1]), d.snippets[1]);
    EXPECT_EQ(read_host(doc["hosts"][0]), d.hosts[0]);
    EXPECT_EQ(read_workspace_template(doc["layouts"][1]), d.layouts[1]);
    EXPECT_EQ(read_document_value(doc), d);
}

} // namespace
} // namespace tolvane::vault::records
