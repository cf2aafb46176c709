/*
 * Checks a vault document against its limits, identifier rules, references and layout geometry,
 * and throws at the first failure. `VaultData::validate` drives the helpers, from whole-document
 * limits down to single records. Limits and identifiers come first because the later steps look
 * records up by scanning lists, which is bounded and unambiguous only once those have passed. The
 * helpers change nothing in the document; each returns quietly or ends in `fail`.
 */
#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/vault/records.hpp"

#include <functional>
#include <tuple>

// The checks every document passes before it is adopted, saved or handed on. The order of the steps is
// part of the contract: callers and users see the first broken rule only.
namespace tolvane::vault::records {
namespace {

// Since control never comes back, code after a failed test can rely on the rule.
// `check_group_chain`, for one, goes on to use `current` straight after its null test.
[[noreturn]] void fail(const char* sentence) {
    throw Error(sentence);
}

// An empty string counts as blank too, so callers need no separate test for it.
bool is_blank(std::string_view s) noexcept {
    return text::trim_white_space(s).empty();
}

bool has_nul(std::string_view s) noexcept {
    return s.find('\0') != std::string_view::npos;
}

// The endpoint rule: no Unicode white space and no "/" anywhere in the address.
bool valid_endpoint_address(std::string_view address) noexcept {
    // `c` is empty when the bytes at `pos` do not decode to a character, and that refuses the
    // address as well. An empty address would pass this loop; `check_host` has already sent it
    // through `text` with blanks not allowed.
    std::size_t pos = 0;
    while (pos < address.size()) {
        auto c = text::next_scalar(address, pos);
        if (!c || text::is_white_space(*c) || *c == U'/')
            return false;
    }
    return true;
}

// Scans from the front and returns a pointer into the list itself, or null when no id matches. The
// pointer must not outlive a change to the list.
template <class T> const T* find_by_id(const List<T>& records, std::string_view id) noexcept {
    for (const auto& record : records)
        if (record.id.view() == id)
            return &record;
    return nullptr;
}

void check_sizes(const VaultData& d) {
    if (d.agent_history.size() > kMaxAgentHistoryBytes)
        fail("Saved activity exceeds size limit");
    if (d.editor_drafts.size() > kMaxEditorDraftsBytes)
        fail("Saved editor drafts exceed size limit");
    if (d.sync_state.size() > kMaxSyncStateBytes)
        fail("Sync journal exceeds size limit");
    if (d.ai_state.size() > kMaxAiStateBytes)
        fail("AI settings exceed size limit");
}

// These limits also bound the work that follows, as each host and group may scan the whole
// identity and group lists. A list exactly at its limit passes.
void check_counts(const VaultData& d) {
    if (d.hosts.size() > kMaxHosts || d.groups.size() > kMaxGroups || d.identities.size() > kMaxIdentities ||
        d.trusts.size() > kMaxTrusts || d.snippets.size() > kMaxSnippets || d.layouts.size() > kMaxLayouts)
        fail("Vault record limit exceeded");
}

// Each list is checked by itself, so a host and a group may carry the same id. Trusts have no id;
// `check_trusts` finds their duplicates by endpoint.
void check_identifiers(const VaultData& d) {
    auto id_of = [](const auto& record) {
        return record.id.view();
    };
    unique(d.hosts, id_of);
    unique(d.groups, id_of);
    unique(d.identities, id_of);
    unique(d.snippets, id_of);
    unique(d.layouts, id_of);
}

void check_layout(const WorkspaceTemplate& layout) {
    text(layout.label, 128, false);
    const std::size_t tabs = layout.tabs.size();
    if (tabs < 1 || tabs > kMaxTabs)
        fail("Invalid workspace tab count");
    // The active tab is an index from zero: with three tabs, 0 to 2 are allowed.
    if (layout.active_tab >= tabs)
        fail("Invalid workspace active tab");
    // Both ends of the ratio range are allowed, so 20 and 80 pass while 19 and 81 fail.
    if ((layout.orientation.view() != "rows" && layout.orientation.view() != "columns") ||
        layout.ratio < 20 || layout.ratio > 80)
        fail("Invalid workspace geometry");
    if (layout.panes) {
        // The two panes must be different existing tabs, and one must be the active tab. With
        // three tabs and tab 1 active, `{0, 1}` passes, `{1, 1}` repeats a tab, `{0, 3}` is out of
        // range and `{0, 2}` leaves the active tab hidden.
        auto [a, b] = *layout.panes;
        if (a == b || a >= tabs || b >= tabs || (a != layout.active_tab && b != layout.active_tab))
            fail("Invalid workspace panes");
        if (layout.tree)
            fail("Conflicting legacy and tree panes");
    } else if (layout.tree) {
        // The tree's own check fills this set with the tab of each leaf. Fewer than two entries
        // means the root is a lone leaf, which splits nothing and is refused.
        std::unordered_set<std::uint64_t> shown;
        layout.tree->validate(tabs, 0, shown);
        if (shown.size() < 2 || !shown.contains(layout.active_tab))
            fail("Invalid workspace tree focus");
    }
    for (const auto& tab : layout.tabs) {
        // This overload looks only at the form of one id. Several tabs may therefore name the same
        // host, and the host is not looked up in the document.
        unique(tab.host_id);
        text(tab.title, 128, false);
    }
}

void check_identity(const Identity& identity) {
    text(identity.name, 128, false);
    if (identity.kind.view() != "privateKey" && identity.kind.view() != "password")
        fail("Unsupported identity type");
    // A secret must have 1 to 65,536 bytes, whereas the key passphrase may be empty.
    if (identity.secret.empty() || identity.secret.size() > 65'536 || identity.key_passphrase.size() > 1024)
        fail("Invalid credential length");
}

// Walks from the group up to its root, noting ids on the way. If A has parent B and B has parent
// A, the third step meets A again and fails. The group itself counts, so a chain of exactly
// `kMaxGroupChain` groups passes. `VaultData::resolve` relies on this, as its own walk has no stop
// for cycles.
void check_group_chain(const Group& group, const List<Group>& groups) {
    std::unordered_set<std::string_view> chain;
    const Group* current = &group;
    for (;;) {
        if (!chain.insert(current->id.view()).second || chain.size() > kMaxGroupChain)
            fail("Group cycle or depth limit");
        if (!current->parent_id)
            return;
        current = find_by_id(groups, current->parent_id->view());
        if (current == nullptr)
            fail("Parent group not found");
    }
}

void check_group(const Group& group, const VaultData& d) {
    text(group.label, 128, false);
    // An absent port or identity means the group supplies none, and that is fine. A port of 0 or
    // an identity missing from the document is not.
    if ((group.port && *group.port == 0) ||
        (group.identity_id && find_by_id(d.identities, group.identity_id->view()) == nullptr))
        fail("Invalid inherited connection settings");
    if (group.username)
        text(*group.username, 128, false);
    check_group_chain(group, d.groups);
}

void check_host(const Host& host, const VaultData& d) {
    text(host.label, 128, false);
    text(host.address, 253, false);
    // Blank is allowed because a group may supply the name; `resolve` throws if neither the host
    // nor its groups have one.
    text(host.username, 128, true);
    if (!valid_endpoint_address(host.address) || (host.port && *host.port == 0))
        fail("Invalid SSH endpoint");
    if (host.notes.size() > 16'384 || host.tags.size() > 32)
        fail("Host metadata limit exceeded");
    for (const auto& tag : host.tags)
        text(tag, 64, false);
    if (host.identity_id && find_by_id(d.identities, host.identity_id->view()) == nullptr)
        fail("Identity not found");
    if (host.group_id && find_by_id(d.groups, host.group_id->view()) == nullptr)
        fail("Group not found");
}

// A trust endpoint refers to the document's own texts; nothing is copied.
struct TrustKey {
    std::string_view address;
    std::uint16_t port;
    std::string_view algorithm;
    bool operator==(const TrustKey&) const = default;
};

struct TrustKeyHash {
    std::size_t operator()(const TrustKey& k) const noexcept {
        std::size_t h = std::hash<std::string_view>{}(k.address);
        // The shifts mix in the hash so far, so the order of the parts counts. Plain XOR would
        // give the same result with address and algorithm exchanged.
        h ^= std::hash<std::uint16_t>{}(k.port) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::string_view>{}(k.algorithm) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

void check_trusts(const List<Trust>& trusts) {
    std::unordered_set<TrustKey, TrustKeyHash> endpoints;
    endpoints.reserve(trusts.size());
    for (const auto& trust : trusts) {
        text(trust.address, 253, false);
        text(trust.algorithm, 100, false);
        std::string_view fingerprint = trust.fingerprint;
        if (trust.port == 0 || fingerprint.size() < 7 || fingerprint.size() > 100 ||
            !fingerprint.starts_with("SHA256:"))
            fail("Invalid server fingerprint");
        // The fingerprint is not part of the key, so one address, port and algorithm cannot be
        // listed with two different fingerprints. Different algorithms at the same endpoint may
        // stand side by side.
        if (!endpoints.insert(TrustKey{trust.address, trust.port, trust.algorithm}).second)
            fail("Duplicate trust entry");
    }
}

void check_step(const RunbookStep& step) {
    text(step.label, 128, false);
    // The command must have visible content, while the expected text may be empty.
    if (is_blank(step.command) || step.command.size() > 8192 || has_nul(step.command) ||
        step.expected.size() > 8192 || has_nul(step.expected))
        fail("Invalid runbook step");
}

void check_snippet(const Snippet& item) {
    text(item.label, 128, false);
    text(item.project, 128, true);
    text(item.environment, 64, true);
    if (item.host_id)
        unique(*item.host_id);
    for (const auto& tag : item.tags)
        text(tag, 64, false);
    const std::string_view kind = item.kind;
    // Each kind asks only for its own content: a runbook with steps passes even if its command is
    // empty. An unknown kind ends at `false` and is refused.
    bool content = kind == "note"      ? !is_blank(item.notes)
                   : kind == "command" ? !is_blank(item.command)
                   : kind == "runbook" ? !item.steps.empty()
                                       : false;
    if (!content)
        fail("Invalid library item");
    // The size limits hold for all fields whatever the kind, so a note with an oversized command
    // fails too.
    if (item.command.size() > 65'536 || has_nul(item.command) || item.tags.size() > 32 ||
        item.notes.size() > 65'536 || has_nul(item.notes) || item.steps.size() > 32)
        fail("Invalid library item");
    for (const auto& step : item.steps)
        check_step(step);
}

} // namespace

// In `text::valid_text_field` the name before `::` is looked up among namespaces and types only,
// so it means the `text` namespace even though this function has the same name.
void text(std::string_view value, std::size_t max_bytes, bool blank_allowed) {
    if (!text::valid_text_field(value, max_bytes, blank_allowed))
        fail("Invalid text field");
}

// Capital letters are refused, which leaves each identifier one spelling, so ids can be compared
// byte by byte.
bool is_identifier(std::string_view id) noexcept {
    if (id.size() != 32)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

void unique(std::string_view id) {
    if (!is_identifier(id))
        fail("Invalid or duplicate record identifier");
}

// `depth` is 0 at the root, so `kMaxSplitDepth` is the number of levels allowed. `seen` is shared
// by the whole tree, which is how a tab shown in two distant branches is found.
void WorkspaceNode::validate(std::size_t tab_count, unsigned depth,
                             std::unordered_set<std::uint64_t>& seen) const {
    if (depth >= kMaxSplitDepth)
        fail("Workspace split depth exceeded");
    if (const Leaf* leaf = as_leaf()) {
        // The range test runs first, so only existing tabs enter `seen`; a failed insert means the
        // tab is already shown elsewhere.
        if (leaf->tab >= tab_count || !seen.insert(leaf->tab).second || seen.size() > kMaxTabs)
            fail("Invalid or duplicate workspace leaf");
        return;
    }
    const Split& split = *as_split();
    if ((split.orientation.view() != "rows" && split.orientation.view() != "columns") || split.ratio < 20 ||
        split.ratio > 80)
        fail("Invalid split geometry");
    split.first->validate(tab_count, depth + 1, seen);
    split.second->validate(tab_count, depth + 1, seen);
}

// Identifiers are checked before groups and hosts because `find_by_id` returns the first match,
// which is a clear answer only when ids within a list differ.
void VaultData::validate() const {
    if (schema != kSchema)
        fail("Unsupported record schema");
    check_sizes(*this);
    check_counts(*this);
    check_identifiers(*this);
    for (const auto& layout : layouts)
        check_layout(layout);
    for (const auto& identity : identities)
        check_identity(identity);
    for (const auto& group : groups)
        check_group(group, *this);
    for (const auto& host : hosts)
        check_host(host, *this);
    check_trusts(trusts);
    for (const auto& item : snippets)
        check_snippet(item);
}

} // namespace tolvane::vault::records
