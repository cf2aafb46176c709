/*
 * Checks the document's validation rules through a table: each row takes a clone of one valid
 * document, changes it, and compares the outcome with "ok" or the exact sentence expected. Small
 * builders fill lists up to and past their limits, and accessors name the records that the rows
 * alter. Since validation stops at the first broken rule, rows with two faults also fix the order
 * of the checks. A second test compares the sentences used by the table with the full list, and
 * the last two call the node, text and identifier checks directly.
 */
#include "records_fixture.hpp"
#include "tolvane/common/error.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <set>

namespace tolvane::vault::records {
namespace {

using namespace fixture;

// The length is n times the size of the unit in bytes, not in characters. "é" takes two bytes in
// UTF-8, so repeat(64, "é") gives 128 bytes, and adding "a" gives the 129 that go one past a
// 128-byte limit. Multibyte rows thus show that limits count bytes.
std::string repeat(std::size_t n, std::string_view unit = "a") {
    std::string out;
    out.reserve(n * unit.size());
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// Reduces validation to one comparable string, with "ok" for a document that passes. Only Error is
// caught; another kind of exception leaves the function and fails the running test.
std::string outcome(const VaultData& d) {
    try {
        d.validate();
    } catch (const Error& e) {
        return e.what();
    }
    return "ok";
}

// ---- helpers that build documents at and beyond the limits ----

WorkspaceTemplate layout(std::size_t tabs) {
    // Gives a layout that is valid for 1 to 16 tabs. Its identifier is fixed, so adding two of
    // these to one document would be reported as a repeated identifier unless the caller sets a
    // new one, as fill_layouts does.
    WorkspaceTemplate t;
    t.id = "ddddddddddddddddddddddddddddddd9";
    t.label = "layout";
    // All tabs name the same host, which the rules allow, so the tab count can grow without
    // needing more hosts.
    for (std::size_t i = 0; i < tabs; ++i)
        t.tabs.push_back(WorkspaceTab{Text(kHost1), "tab"});
    t.orientation = "rows";
    t.ratio = 50;
    return t;
}

// `splits` splits, each with a leaf as first child and the next split as second; the last holds two leaves.
WorkspaceNode split_chain(std::size_t splits) {
    // Built from the inside out, starting with the deepest leaf. For 2 splits: leaf 2, then a
    // split of leaves 1 and 2, then a split of leaf 0 and that one. The leaves are 0 to `splits`,
    // one more than there are splits, so 15 splits need 16 tabs.
    WorkspaceNode node = WorkspaceNode::leaf(splits);
    // Compares before it decrements, so the body sees splits - 1 down to 0 and the unsigned
    // counter is never used after wrapping. With 0 splits the body does not run and a single leaf
    // is returned.
    for (std::size_t i = splits; i-- > 0;)
        node = WorkspaceNode::split("rows", 50, WorkspaceNode::leaf(i), std::move(node));
    return node;
}

// The defaults give a valid split over tabs 0 and 1, so a caller passes arguments only up to the
// one that it wants to break.
WorkspaceNode pair(std::string_view orientation = "rows", std::uint8_t ratio = 50, std::uint64_t a = 0,
                   std::uint64_t b = 1) {
    return WorkspaceNode::split(orientation, ratio, WorkspaceNode::leaf(a), WorkspaceNode::leaf(b));
}

// Adds a new layout instead of altering an existing one, so the tree is judged apart from the tabs
// and panes of the base document. The default of 16 tabs is just enough for the leaves 0 to 15 of
// the longest chain that passes.
void set_tree(VaultData& d, WorkspaceNode tree, std::size_t tabs = 16) {
    WorkspaceTemplate t = layout(tabs);
    t.tree = std::move(tree);
    d.layouts.push_back(std::move(t));
}

// Replacing the hosts breaks nothing else: tabs and library items may name a host that does not
// exist, as the dangling rows show.
void fill_hosts(VaultData& d, std::size_t n) {
    d.hosts.clear();
    for (std::size_t i = 0; i < n; ++i)
        d.hosts.push_back(host(numbered_id(i)));
}

// The hosts go too, because a host whose group has disappeared is refused with "Group not found",
// and the row at the limit would then fail for the wrong reason.
void fill_groups(VaultData& d, std::size_t n) {
    d.hosts.clear();
    d.groups.clear();
    for (std::size_t i = 0; i < n; ++i)
        d.groups.push_back(group(numbered_id(i)));
}

// Both hosts and groups can point to an identity, so both lists are emptied before the identities
// they might name are replaced.
void fill_identities(VaultData& d, std::size_t n) {
    d.hosts.clear();
    d.groups.clear();
    d.identities.clear();
    for (std::size_t i = 0; i < n; ++i)
        d.identities.push_back(identity(numbered_id(i)));
}

// The port makes each entry distinct, since address, port and algorithm together must not repeat.
// It starts at 1 because port 0 is refused, and the largest count used, 4001, still fits in 16
// bits.
void fill_trusts(VaultData& d, std::size_t n) {
    d.trusts.clear();
    for (std::size_t i = 0; i < n; ++i)
        d.trusts.push_back(Trust{"h", static_cast<std::uint16_t>(i + 1), "ssh-ed25519", "SHA256:x"});
}

// The kind is left at its default, "command", and that kind needs a command that is not blank.
void fill_snippets(VaultData& d, std::size_t n) {
    d.snippets.clear();
    for (std::size_t i = 0; i < n; ++i) {
        Snippet s;
        s.id = Text(numbered_id(i));
        s.label = "s";
        s.command = "ls";
        d.snippets.push_back(std::move(s));
    }
}

void fill_layouts(VaultData& d, std::size_t n) {
    d.layouts.clear();
    for (std::size_t i = 0; i < n; ++i) {
        WorkspaceTemplate t = layout(1);
        // Replaces the fixed identifier from layout(), which would otherwise repeat from the
        // second entry on.
        t.id = Text(numbered_id(i));
        d.layouts.push_back(std::move(t));
    }
}

// A group chain of `n` groups below the base document's groups, the host of the base linked to its end.
void group_chain(VaultData& d, std::size_t n) {
    d.groups.clear();
    // The group this host named has just been removed, so its link is cleared; otherwise the host
    // would be refused even when the chain itself is short enough.
    d.hosts[0].group_id = std::nullopt;
    // The first group has no parent and each later one names the group before it. With n = 32 the
    // last group is followed by 31 ancestors, which passes; one group more goes over the depth
    // limit.
    for (std::size_t i = 0; i < n; ++i)
        d.groups.push_back(group(numbered_id(i), i == 0 ? std::nullopt : std::optional(numbered_id(i - 1))));
}

// One row of the table. `change` receives a private clone of the valid base document, so it may
// empty lists or break several rules at once without touching other rows.
struct Case {
    std::string name;
    std::function<void(VaultData&)> change;
    std::string expected; // "ok" or the sentence
};

// These accessors return references into the clone, so the rows change it in place. They index
// without checking: a row that empties a list must fill it again before it uses one of them, as
// the rows for too many hosts do.
Host& h0(VaultData& d) {
    return d.hosts[0];
}
// The second group, whose own identifier is kGroup2 and whose parent is the first one. That is why
// pointing the first group at kGroup2 closes a cycle of two.
Group& g1(VaultData& d) {
    return d.groups[1];
}
Identity& i0(VaultData& d) {
    return d.identities[0];
}
Trust& t0(VaultData& d) {
    return d.trusts[0];
}
// An item of kind "command" with at least one tag, which the tag rows overwrite by index.
Snippet& command_item(VaultData& d) {
    return d.snippets[0];
}
// An item with at least two steps; the step rows change the second one, so a check that looked
// only at the first would not pass them.
Snippet& runbook(VaultData& d) {
    return d.snippets[1];
}
// The layout that uses the older pair of panes. It has two tabs, so pane index 2 is already past
// the end, and its active tab is 0.
WorkspaceTemplate& panes_layout(VaultData& d) {
    return d.layouts[0];
}
// The layout that uses a split tree. It has three tabs and tab 2 is active, so a plain pair() over
// tabs 0 and 1 is well formed but hides the active tab.
WorkspaceTemplate& tree_layout(VaultData& d) {
    return d.layouts[1];
}

// Sentences that many rows share. They must match the validator's wording character for character,
// because the comparison is on the whole text.
const std::string kText = "Invalid text field";
const std::string kId = "Invalid or duplicate record identifier";
const std::string kLimit = "Vault record limit exceeded";
const std::string kMeta = "Host metadata limit exceeded";
const std::string kItem = "Invalid library item";
const std::string kStep = "Invalid runbook step";
const std::string kEndpoint = "Invalid SSH endpoint";
const std::string kFingerprint = "Invalid server fingerprint";
const std::string kInherited = "Invalid inherited connection settings";
const std::string kCredential = "Invalid credential length";
const std::string kLeaf = "Invalid or duplicate workspace leaf";
const std::string kSplit = "Invalid split geometry";

// The rows follow the order in which validation works, and the numbers are mostly written out, so
// moving a limit makes a row at or just over it fail. Many limits come as such a pair, for example
// 2000 hosts pass and 2001 do not.
const std::vector<Case>& cases() {
    // Built on the first call and then shared by both tests that walk the table; callers get a
    // reference to const and cannot alter it.
    static const std::vector<Case> table = {
        {"base_document_passes", [](VaultData&) {}, "ok"},
        // 1. schema, checked before anything else
        {"schema_2_even_when_all_else_is_broken",
         [](VaultData& d) {
             // The saved activity is too long and an identifier is malformed as well, yet only the
             // schema may be reported.
             d.schema = 2;
             d.agent_history = Text(repeat(kMaxAgentHistoryBytes + 1));
             h0(d).id = "bad";
         },
         "Unsupported record schema"},
        {"schema_0", [](VaultData& d) { d.schema = 0; }, "Unsupported record schema"},
        // 2. device-local texts, in their order
        {"agent_history_at_limit", [](VaultData& d) { d.agent_history = Text(repeat(1'048'576)); }, "ok"},
        {"agent_history_over_limit_before_editor_drafts",
         [](VaultData& d) {
             // Both texts are one byte over their limit, so the sentence tells which of them is
             // checked first.
             d.agent_history = Text(repeat(1'048'577));
             d.editor_drafts = Text(repeat(1'048'577));
         },
         "Saved activity exceeds size limit"},
        {"editor_drafts_at_limit", [](VaultData& d) { d.editor_drafts = Text(repeat(1'048'576)); }, "ok"},
        {"editor_drafts_over_limit", [](VaultData& d) { d.editor_drafts = Text(repeat(1'048'577)); },
         "Saved editor drafts exceed size limit"},
        {"sync_state_at_limit", [](VaultData& d) { d.sync_state = Text(repeat(4'194'304)); }, "ok"},
        {"sync_state_over_limit", [](VaultData& d) { d.sync_state = Text(repeat(4'194'305)); },
         "Sync journal exceeds size limit"},
        {"ai_state_at_limit_in_multibyte_text", [](VaultData& d) { d.ai_state = Text(repeat(8192, "é")); }, "ok"},
        {"ai_state_over_limit", [](VaultData& d) { d.ai_state = Text(repeat(8192, "é") + "a"); },
         "AI settings exceed size limit"},
        // 3. record counts, before any record is looked at
        {"hosts_at_limit", [](VaultData& d) { fill_hosts(d, 2000); }, "ok"},
        {"hosts_over_limit_before_identifiers",
         [](VaultData& d) {
             // The first host also gets an empty identifier. The count must be reported, which
             // shows that lists are measured before their records are read.
             fill_hosts(d, 2001);
             h0(d).id = "";
         },
         kLimit},
        {"groups_at_limit", [](VaultData& d) { fill_groups(d, 500); }, "ok"},
        {"groups_over_limit", [](VaultData& d) { fill_groups(d, 501); }, kLimit},
        {"identities_at_limit", [](VaultData& d) { fill_identities(d, 500); }, "ok"},
        {"identities_over_limit", [](VaultData& d) { fill_identities(d, 501); }, kLimit},
        {"trusts_at_limit", [](VaultData& d) { fill_trusts(d, 4000); }, "ok"},
        {"trusts_over_limit", [](VaultData& d) { fill_trusts(d, 4001); }, kLimit},
        {"snippets_at_limit", [](VaultData& d) { fill_snippets(d, 1000); }, "ok"},
        {"snippets_over_limit", [](VaultData& d) { fill_snippets(d, 1001); }, kLimit},
        {"layouts_at_limit", [](VaultData& d) { fill_layouts(d, 100); }, "ok"},
        {"layouts_over_limit", [](VaultData& d) { fill_layouts(d, 101); }, kLimit},
        // 4. identifiers
        {"host_id_uppercase", [](VaultData& d) { h0(d).id = "1111111111111111111111111111111A"; }, kId},
        {"host_id_31", [](VaultData& d) { h0(d).id = Text(repeat(31, "1")); }, kId},
        {"host_id_33", [](VaultData& d) { h0(d).id = Text(repeat(33, "1")); }, kId},
        {"host_id_repeated", [](VaultData& d) { d.hosts[1].id = Text(kHost1); }, kId},
        {"host_and_group_share_an_id", [](VaultData& d) { d.hosts[1].id = Text(kGroup1); }, "ok"},
        {"group_id_repeated",
         [](VaultData& d) {
             // A copy of the first group repeats its identifier, and clearing the parent keeps the
             // group hierarchy out of the question.
             d.groups.push_back(d.groups[0]);
             d.groups.back().parent_id = std::nullopt;
         },
         kId},
        {"identity_id_repeated", [](VaultData& d) { d.identities[1].id = Text(kIdentity1); }, kId},
        {"snippet_id_repeated", [](VaultData& d) { d.snippets[1].id = Text(kSnippet1); }, kId},
        {"layout_id_repeated", [](VaultData& d) { d.layouts[2].id = Text(kLayout1); }, kId},
        {"identifiers_before_layout_rules",
         [](VaultData& d) {
             // The faulty identifier sits in the third layout and the missing tabs in the second.
             // Expecting the identifier sentence proves that the identifiers of all layouts are
             // checked before the rules of any single layout.
             d.layouts[2].id = "x";
             tree_layout(d).tabs.clear();
         },
         kId},
        // 5. layouts
        {"layout_label_128_bytes", [](VaultData& d) { panes_layout(d).label = Text(repeat(64, "é")); }, "ok"},
        {"layout_label_129_bytes", [](VaultData& d) { panes_layout(d).label = Text(repeat(64, "é") + "a"); }, kText},
        {"layout_no_tabs",
         [](VaultData& d) {
             // With no tabs, even active tab 0 is out of range, so this row also shows that the
             // tab count is checked before the active tab.
             d.layouts[2].tabs.clear();
             d.layouts[2].active_tab = 0;
         },
         "Invalid workspace tab count"},
        {"layout_16_tabs", [](VaultData& d) { d.layouts.push_back(layout(16)); }, "ok"},
        {"layout_17_tabs", [](VaultData& d) { d.layouts.push_back(layout(17)); }, "Invalid workspace tab count"},
        {"layout_active_tab_equals_tab_count", [](VaultData& d) { d.layouts[2].active_tab = 1; },
         "Invalid workspace active tab"},
        {"layout_ratio_19", [](VaultData& d) { d.layouts[2].ratio = 19; }, "Invalid workspace geometry"},
        {"layout_ratio_81", [](VaultData& d) { d.layouts[2].ratio = 81; }, "Invalid workspace geometry"},
        {"layout_ratio_80", [](VaultData& d) { d.layouts[2].ratio = 80; }, "ok"},
        {"layout_orientation_capitalised", [](VaultData& d) { d.layouts[2].orientation = "Rows"; },
         "Invalid workspace geometry"},
        {"panes_same_tab", [](VaultData& d) { panes_layout(d).panes = {{0, 0}}; }, "Invalid workspace panes"},
        {"panes_past_the_tabs", [](VaultData& d) { panes_layout(d).panes = {{0, 2}}; }, "Invalid workspace panes"},
        {"panes_without_the_active_tab",
         [](VaultData& d) {
             // A third tab is added so that panes 1 and 2 both exist and differ. The only thing
             // left to refuse is that neither of them shows the active tab 0.
             panes_layout(d).tabs.push_back(panes_layout(d).tabs[0]);
             panes_layout(d).panes = {{1, 2}};
         },
         "Invalid workspace panes"},
        {"panes_reversed", [](VaultData& d) { panes_layout(d).panes = {{1, 0}}; }, "ok"},
        {"panes_and_tree", [](VaultData& d) { panes_layout(d).tree = pair(); }, "Conflicting legacy and tree panes"},
        {"tree_single_leaf", [](VaultData& d) { tree_layout(d).tree = WorkspaceNode::leaf(2); },
         "Invalid workspace tree focus"},
        {"tree_hides_active_tab", [](VaultData& d) { tree_layout(d).tree = pair(); }, "Invalid workspace tree focus"},
        {"tree_leaf_past_the_tabs", [](VaultData& d) { tree_layout(d).tree = pair("rows", 50, 0, 3); }, kLeaf},
        {"tree_leaf_repeated", [](VaultData& d) { tree_layout(d).tree = pair("rows", 50, 2, 2); }, kLeaf},
        {"tree_split_capitalised", [](VaultData& d) { tree_layout(d).tree = pair("Rows", 50, 0, 2); }, kSplit},
        {"tree_split_ratio_19", [](VaultData& d) { tree_layout(d).tree = pair("rows", 19, 0, 2); }, kSplit},
        {"tree_split_ratio_81", [](VaultData& d) { tree_layout(d).tree = pair("rows", 81, 0, 2); }, kSplit},
        {"tree_split_ratios_20_and_80",
         [](VaultData& d) {
             // Uses both ends of the permitted ratio range, 20 and 80, in one tree, and shows all
             // three tabs.
             tree_layout(d).tree =
                 WorkspaceNode::split("columns", 20, WorkspaceNode::leaf(0), pair("rows", 80, 1, 2));
         },
         "ok"},
        {"tree_geometry_before_children", [](VaultData& d) { tree_layout(d).tree = pair("Rows", 50, 0, 0); }, kSplit},
        {"tree_first_child_fault_before_second",
         [](VaultData& d) {
             // Leaf 9 is past the tabs and the second child has a bad orientation. The leaf
             // sentence shows that the first child is checked completely before the second is
             // entered.
             tree_layout(d).tree = WorkspaceNode::split("rows", 50, WorkspaceNode::leaf(9), pair("bad", 50));
         },
         kLeaf},
        {"tree_15_splits_pass", [](VaultData& d) { set_tree(d, split_chain(15)); }, "ok"},
        {"tree_16_splits_too_deep", [](VaultData& d) { set_tree(d, split_chain(16)); },
         "Workspace split depth exceeded"},
        {"tree_checked_before_tabs",
         [](VaultData& d) {
             // A repeated leaf in the tree and an empty tab title: the tree is reported, so it is
             // checked before the tabs' own fields.
             tree_layout(d).tree = pair("rows", 50, 0, 0);
             tree_layout(d).tabs[0].title = "";
         },
         kLeaf},
        {"tab_host_malformed", [](VaultData& d) { d.layouts[2].tabs[0].host_id = "gone"; }, kId},
        {"tab_host_dangling", [](VaultData& d) { d.layouts[2].tabs[0].host_id = Text(repeat(32, "9")); }, "ok"},
        {"tab_title_blank", [](VaultData& d) { d.layouts[2].tabs[0].title = " \u3000"; }, kText},
        {"tab_title_129_bytes", [](VaultData& d) { d.layouts[2].tabs[0].title = Text(repeat(129)); }, kText},
        // 6. identities
        {"identity_name_blank", [](VaultData& d) { i0(d).name = "\t"; }, kText},
        {"identity_kind_capitalised_before_lengths",
         [](VaultData& d) {
             // The empty secret would be refused too, but the kind comes first. The row also shows
             // that kinds are compared with case, as "PrivateKey" is not accepted.
             i0(d).kind = "PrivateKey";
             i0(d).secret = "";
         },
         "Unsupported identity type"},
        {"identity_secret_empty", [](VaultData& d) { i0(d).secret = ""; }, kCredential},
        {"identity_secret_white_space", [](VaultData& d) { i0(d).secret = "  "; }, "ok"},
        {"identity_secret_65536", [](VaultData& d) { i0(d).secret = Text(repeat(32768, "é")); }, "ok"},
        {"identity_secret_65537", [](VaultData& d) { i0(d).secret = Text(repeat(65537)); }, kCredential},
        {"identity_passphrase_1024", [](VaultData& d) { i0(d).key_passphrase = Text(repeat(1024)); }, "ok"},
        {"identity_passphrase_1025", [](VaultData& d) { i0(d).key_passphrase = Text(repeat(1025)); }, kCredential},
        // 7. groups
        {"group_label_blank", [](VaultData& d) { g1(d).label = "\u00a0"; }, kText},
        {"group_port_zero", [](VaultData& d) { g1(d).port = 0; }, kInherited},
        {"group_identity_missing", [](VaultData& d) { g1(d).identity_id = Text(repeat(32, "e")); }, kInherited},
        {"group_username_empty", [](VaultData& d) { g1(d).username = Text(""); }, kText},
        {"group_username_128", [](VaultData& d) { g1(d).username = Text(repeat(128)); }, "ok"},
        {"group_own_parent", [](VaultData& d) { g1(d).parent_id = Text(kGroup2); }, "Group cycle or depth limit"},
        {"group_cycle_of_two", [](VaultData& d) { d.groups[0].parent_id = Text(kGroup2); },
         "Group cycle or depth limit"},
        {"group_parent_missing", [](VaultData& d) { g1(d).parent_id = Text(repeat(32, "f")); },
         "Parent group not found"},
        {"group_chain_32", [](VaultData& d) { group_chain(d, 32); }, "ok"},
        {"group_chain_33", [](VaultData& d) { group_chain(d, 33); }, "Group cycle or depth limit"},
        // 8. hosts
        {"host_label_128_bytes", [](VaultData& d) { h0(d).label = Text(repeat(128)); }, "ok"},
        {"host_label_129_bytes_split_character", [](VaultData& d) { h0(d).label = Text(repeat(127) + "é"); },
         kText},
        {"host_label_spaces", [](VaultData& d) { h0(d).label = "   "; }, kText},
        {"host_label_tab", [](VaultData& d) { h0(d).label = "a\tb"; }, kText},
        {"host_label_escape", [](VaultData& d) { h0(d).label = "a\x1b"; }, kText},
        {"host_label_next_line", [](VaultData& d) { h0(d).label = "a\u0085b"; }, kText},
        {"host_label_delete", [](VaultData& d) { h0(d).label = "a\x7f"; }, kText},
        {"host_label_no_break_space_inside", [](VaultData& d) { h0(d).label = "a\u00a0b"; }, "ok"},
        {"host_label_no_break_space_alone", [](VaultData& d) { h0(d).label = "\u00a0"; }, kText},
        {"host_label_byte_order_mark_alone", [](VaultData& d) { h0(d).label = "\ufeff"; }, "ok"},
        {"host_address_253", [](VaultData& d) { h0(d).address = Text(repeat(253)); }, "ok"},
        {"host_address_254", [](VaultData& d) { h0(d).address = Text(repeat(254)); }, kText},
        {"host_username_empty", [](VaultData& d) { h0(d).username = ""; }, "ok"},
        {"host_username_129", [](VaultData& d) { h0(d).username = Text(repeat(129)); }, kText},
        {"host_address_slash", [](VaultData& d) { h0(d).address = "a/b"; }, kEndpoint},
        {"host_address_space", [](VaultData& d) { h0(d).address = "a b"; }, kEndpoint},
        {"host_address_ideographic_space", [](VaultData& d) { h0(d).address = "a\u3000b"; }, kEndpoint},
        {"host_port_zero", [](VaultData& d) { h0(d).port = 0; }, kEndpoint},
        {"host_port_absent", [](VaultData& d) { h0(d).port = std::nullopt; }, "ok"},
        {"host_notes_16384_with_line_breaks", [](VaultData& d) { h0(d).notes = Text(repeat(8192, "a\n")); }, "ok"},
        {"host_notes_16385", [](VaultData& d) { h0(d).notes = Text(repeat(16385)); }, kMeta},
        {"host_32_tags", [](VaultData& d) { h0(d).tags = List<Text>(32, Text("t")); }, "ok"},
        {"host_33_tags_before_tag_texts", [](VaultData& d) { h0(d).tags = List<Text>(33, Text("")); }, kMeta},
        {"host_tag_64", [](VaultData& d) { h0(d).tags[0] = Text(repeat(64)); }, "ok"},
        {"host_tag_65", [](VaultData& d) { h0(d).tags[0] = Text(repeat(65)); }, kText},
        {"host_tag_blank", [](VaultData& d) { h0(d).tags[0] = ""; }, kText},
        {"host_identity_missing", [](VaultData& d) { h0(d).identity_id = Text(repeat(32, "e")); },
         "Identity not found"},
        {"host_group_missing", [](VaultData& d) { h0(d).group_id = Text(repeat(32, "e")); }, "Group not found"},
        // 9. trusts
        {"trust_address_blank", [](VaultData& d) { t0(d).address = ""; }, kText},
        {"trust_algorithm_100", [](VaultData& d) { t0(d).algorithm = Text(repeat(100)); }, "ok"},
        {"trust_algorithm_101", [](VaultData& d) { t0(d).algorithm = Text(repeat(101)); }, kText},
        {"trust_port_zero", [](VaultData& d) { t0(d).port = 0; }, kFingerprint},
        {"trust_prefix_lowercase", [](VaultData& d) { t0(d).fingerprint = "sha256:abc"; }, kFingerprint},
        {"trust_other_digest", [](VaultData& d) { t0(d).fingerprint = "MD5:ab:cd"; }, kFingerprint},
        {"trust_prefix_alone", [](VaultData& d) { t0(d).fingerprint = "SHA256:"; }, "ok"},
        {"trust_fingerprint_100", [](VaultData& d) { t0(d).fingerprint = Text("SHA256:" + repeat(93)); }, "ok"},
        {"trust_fingerprint_101", [](VaultData& d) { t0(d).fingerprint = Text("SHA256:" + repeat(94)); },
         kFingerprint},
        {"trust_other_algorithm_same_endpoint",
         [](VaultData& d) {
             // Address and port stay the same, so one endpoint may have an entry for each of
             // several algorithms.
             d.trusts.push_back(t0(d));
             d.trusts.back().algorithm = "ecdsa-sha2-nistp256";
         },
         "ok"},
        {"trust_same_triple", [](VaultData& d) { d.trusts.push_back(t0(d)); }, "Duplicate trust entry"},
        {"trust_triple_differs_in_case",
         [](VaultData& d) {
             // Only the case of the address differs, and the entry counts as a different one:
             // duplicates are found by exact text, without folding case.
             d.trusts.push_back(t0(d));
             d.trusts.back().address = "WEB.example.com";
         },
         "ok"},
        // 10. library items
        {"item_label_blank", [](VaultData& d) { command_item(d).label = ""; }, kText},
        {"item_project_128", [](VaultData& d) { command_item(d).project = Text(repeat(128)); }, "ok"},
        {"item_project_129", [](VaultData& d) { command_item(d).project = Text(repeat(129)); }, kText},
        {"item_environment_64", [](VaultData& d) { command_item(d).environment = Text(repeat(64)); }, "ok"},
        {"item_environment_65", [](VaultData& d) { command_item(d).environment = Text(repeat(65)); }, kText},
        {"item_host_malformed", [](VaultData& d) { command_item(d).host_id = Text("11"); }, kId},
        {"item_host_dangling", [](VaultData& d) { command_item(d).host_id = Text(repeat(32, "7")); }, "ok"},
        {"item_tag_blank", [](VaultData& d) { command_item(d).tags[0] = " "; }, kText},
        {"item_runbook_without_steps", [](VaultData& d) { runbook(d).steps.clear(); }, kItem},
        {"item_note_blank",
         [](VaultData& d) {
             // For a note the content is in `notes`, and spaces and line breaks alone do not count
             // as content.
             command_item(d).kind = "note";
             command_item(d).notes = " \n ";
         },
         kItem},
        {"item_note_with_empty_command",
         [](VaultData& d) {
             // The command is required only where the kind calls for one; a note with text passes
             // without it.
             command_item(d).kind = "note";
             command_item(d).command = "";
             command_item(d).notes = "text";
         },
         "ok"},
        {"item_command_blank", [](VaultData& d) { command_item(d).command = "\t"; }, kItem},
        {"item_kind_unknown", [](VaultData& d) { command_item(d).kind = "script"; }, kItem},
        {"item_command_65536_with_line_breaks", [](VaultData& d) { command_item(d).command = Text(repeat(32768, "a\n")); },
         "ok"},
        {"item_command_65537", [](VaultData& d) { command_item(d).command = Text(repeat(65537)); }, kItem},
        {"item_command_nul", [](VaultData& d) { command_item(d).command = Text(std::string("ls\0x", 4)); }, kItem},
        {"item_notes_65536", [](VaultData& d) { command_item(d).notes = Text(repeat(65536)); }, "ok"},
        {"item_notes_65537", [](VaultData& d) { command_item(d).notes = Text(repeat(65537)); }, kItem},
        {"item_notes_nul", [](VaultData& d) { command_item(d).notes = Text(std::string("\0", 1)); }, kItem},
        {"item_32_tags", [](VaultData& d) { command_item(d).tags = List<Text>(32, Text("t")); }, "ok"},
        {"item_33_tags", [](VaultData& d) { command_item(d).tags = List<Text>(33, Text("t")); }, kItem},
        {"item_33_tags_one_blank",
         [](VaultData& d) {
             // Too many tags and a blank last one. The text sentence is expected, so for library
             // items the tags are read before they are counted. Hosts do it the other way round:
             // 33 blank tags there give the metadata limit.
             command_item(d).tags = List<Text>(33, Text("t"));
             command_item(d).tags[32] = "";
         },
         kText},
        {"item_32_steps",
         [](VaultData& d) {
             // The step is copied out first, so the value that fills the new places does not live
             // in the list being resized.
             RunbookStep step = runbook(d).steps[0];
             runbook(d).steps.resize(32, step);
         },
         "ok"},
        {"item_33_steps",
         [](VaultData& d) {
             // One step beyond the limit. All the steps are valid in themselves, so the count
             // alone causes the refusal.
             RunbookStep step = runbook(d).steps[0];
             runbook(d).steps.resize(33, step);
         },
         kItem},
        {"step_label_blank", [](VaultData& d) { runbook(d).steps[1].label = ""; }, kText},
        {"step_command_blank", [](VaultData& d) { runbook(d).steps[1].command = "  "; }, kStep},
        {"step_command_8192", [](VaultData& d) { runbook(d).steps[1].command = Text(repeat(8192)); }, "ok"},
        {"step_command_8193", [](VaultData& d) { runbook(d).steps[1].command = Text(repeat(8193)); }, kStep},
        {"step_command_nul", [](VaultData& d) { runbook(d).steps[1].command = Text(std::string("a\0", 2)); }, kStep},
        {"step_expected_empty", [](VaultData& d) { runbook(d).steps[1].expected = ""; }, "ok"},
        {"step_expected_8192", [](VaultData& d) { runbook(d).steps[1].expected = Text(repeat(8192)); }, "ok"},
        {"step_expected_8193", [](VaultData& d) { runbook(d).steps[1].expected = Text(repeat(8193)); }, kStep},
        {"step_expected_nul", [](VaultData& d) { runbook(d).steps[1].expected = Text(std::string("\0", 1)); }, kStep},
        // order across steps: layouts before identities before groups before hosts before trusts before items
        {"layouts_before_identities",
         [](VaultData& d) {
             // The first of five rows that each break two neighbouring groups of rules. Together
             // they fix the order from layouts through to library items, since each pair shares a
             // link with the next.
             d.layouts[2].ratio = 0;
             i0(d).kind = "x";
         },
         "Invalid workspace geometry"},
        {"identities_before_groups",
         [](VaultData& d) {
             // A group port of 0 would give the sentence for inherited settings, so seeing the
             // identity sentence settles which group of rules runs first.
             i0(d).kind = "x";
             g1(d).port = 0;
         },
         "Unsupported identity type"},
        {"groups_before_hosts",
         [](VaultData& d) {
             // Port 0 is refused in groups and hosts with different sentences, which is what makes
             // the order visible here.
             g1(d).port = 0;
             h0(d).port = 0;
         },
         kInherited},
        {"hosts_before_trusts",
         [](VaultData& d) {
             // The same port value is wrong in both records, but a host reports an endpoint and a
             // trust entry a fingerprint.
             h0(d).port = 0;
             t0(d).port = 0;
         },
         kEndpoint},
        {"trusts_before_items",
         [](VaultData& d) {
             // A runbook without steps is refused only after all the trust entries have passed.
             t0(d).port = 0;
             runbook(d).steps.clear();
         },
         kFingerprint},
    };
    return table;
}

// One process for the whole table: each row names itself in a failure.
TEST(Validation, FirstBrokenRule) {
    // The rows depend on this document being valid and on the positions of its records, so a
    // change to the fixture can alter what a row tests. The first row catches a base that no
    // longer passes.
    const VaultData base = rich_document();
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // A fresh clone for each row keeps one row's damage out of the next.
        VaultData d = base.clone();
        c.change(d);
        // EXPECT rather than ASSERT, so that one run reports all the rows that fail.
        EXPECT_EQ(outcome(d), c.expected);
    }
}

// Every sentence the check can give is reached by the table (the node check's three included).
TEST(Validation, TableReachesEverySentence) {
    // Kept by hand next to the table: a new sentence belongs here and in at least one row. The
    // comparison works in both directions, so a listed sentence without a row fails, and so does a
    // row whose sentence is not listed.
    const std::set<std::string> all = {"Unsupported record schema",
                                       "Saved activity exceeds size limit",
                                       "Saved editor drafts exceed size limit",
                                       "Sync journal exceeds size limit",
                                       "AI settings exceed size limit",
                                       "Vault record limit exceeded",
                                       "Invalid or duplicate record identifier",
                                       "Invalid text field",
                                       "Invalid workspace tab count",
                                       "Invalid workspace active tab",
                                       "Invalid workspace geometry",
                                       "Invalid workspace panes",
                                       "Conflicting legacy and tree panes",
                                       "Invalid workspace tree focus",
                                       "Unsupported identity type",
                                       "Invalid credential length",
                                       "Invalid inherited connection settings",
                                       "Group cycle or depth limit",
                                       "Parent group not found",
                                       "Invalid SSH endpoint",
                                       "Host metadata limit exceeded",
                                       "Identity not found",
                                       "Group not found",
                                       "Invalid server fingerprint",
                                       "Duplicate trust entry",
                                       "Invalid library item",
                                       "Invalid runbook step",
                                       "Workspace split depth exceeded",
                                       "Invalid or duplicate workspace leaf",
                                       "Invalid split geometry"};
    std::set<std::string> reached;
    // Collects the expected texts and does not run validation. That those texts are really
    // produced is the work of FirstBrokenRule, so the two tests only prove the coverage together.
    for (const auto& c : cases())
        if (c.expected != "ok")
            reached.insert(c.expected);
    EXPECT_EQ(reached, all);
}

TEST(Validation, NodeCheckCollectsLeavesAndCapsThemAt16) {
    std::unordered_set<std::uint64_t> seen;
    // The arguments are the number of tabs, the starting depth and the set of leaves seen so far.
    // The check adds to that set as it goes, which is how a leaf repeated in another branch is
    // noticed and how a caller learns which tabs are shown.
    pair().validate(2, 0, seen);
    EXPECT_EQ(seen, (std::unordered_set<std::uint64_t>{0, 1}));

    // 17 distinct leaves in a shallow tree, only reachable with more tabs than a layout may have.
    std::vector<WorkspaceNode> level;
    for (std::uint64_t i = 0; i < 17; ++i)
        level.push_back(WorkspaceNode::leaf(i));
    // Joins neighbours in rounds until one root is left: 17, 9, 5, 3, 2, 1. Five rounds keep the
    // tree far below the depth limit, so the depth check cannot be what refuses it; a chain of 17
    // leaves would have 16 splits and fail on depth first.
    while (level.size() > 1) {
        std::vector<WorkspaceNode> next;
        for (std::size_t i = 0; i + 1 < level.size(); i += 2)
            next.push_back(WorkspaceNode::split("rows", 50, std::move(level[i]), std::move(level[i + 1])));
        // A node without a partner moves up unchanged. Leaf 16 does so in each round until the
        // last, where it becomes the second child of the root.
        if (level.size() % 2 == 1)
            next.push_back(std::move(level.back()));
        level = std::move(next);
    }
    std::unordered_set<std::uint64_t> many;
    try {
        // With 20 tabs, leaves 0 to 16 are all in range and none repeats, so only the cap on the
        // number of leaves can refuse the tree.
        level[0].validate(20, 0, many);
        // Reached only if validation returns normally; without this line an accepted tree would
        // let the test pass unnoticed.
        ADD_FAILURE() << "17 leaves accepted";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Invalid or duplicate workspace leaf");
    }
}

TEST(Validation, TextRuleAndIdentifierRule) {
    // The arguments are the text, its largest size in bytes and whether it may be empty. The same
    // empty text passes or fails by the last argument alone, while the third call exceeds the
    // size, with 3 bytes against 2.
    EXPECT_NO_THROW(text("", 10, true));
    EXPECT_THROW(text("", 10, false), Error);
    EXPECT_THROW(text("abc", 2, true), Error);
    EXPECT_TRUE(is_identifier(repeat(32, "0")));
    // The length is right, so the letter decides: "g" lies just outside the hexadecimal digits.
    EXPECT_FALSE(is_identifier(repeat(32, "g")));
    EXPECT_EQ(command_kind(), "command");
}

} // namespace
} // namespace tolvane::vault::records
