#pragma once

#include "tolvane/common/error.hpp"
#include "tolvane/common/fields/list.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/secret.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

// The decrypted vault document and its records. Every text of the document wipes itself when released
// (its whole capacity, the short-string buffer included, and the source of every move), and every
// collection zeroes its storage when it gives it back, so dropping a document leaves nothing behind.
namespace tolvane::vault::records {

// Text held by the document: a wiping string. Compare it with `.view()` or a std::string_view.
using Text = SecretString;
// A collection of the document: a vector whose storage is zeroed whenever it is released or reallocated.
template <class T> using List = std::vector<T, WipingAllocator<T>>;

// Limits of the document (validation refuses more).
inline constexpr std::uint32_t kSchema = 1;
inline constexpr std::size_t kMaxHosts = 2000;
inline constexpr std::size_t kMaxGroups = 500;
inline constexpr std::size_t kMaxIdentities = 500;
inline constexpr std::size_t kMaxTrusts = 4000;
inline constexpr std::size_t kMaxSnippets = 1000;
inline constexpr std::size_t kMaxLayouts = 100;
inline constexpr std::size_t kMaxAgentHistoryBytes = 1'048'576;
inline constexpr std::size_t kMaxEditorDraftsBytes = 1'048'576;
inline constexpr std::size_t kMaxSyncStateBytes = 4'194'304;
inline constexpr std::size_t kMaxAiStateBytes = 16'384;
inline constexpr std::size_t kMaxTabs = 16;
inline constexpr std::size_t kMaxGroupChain = 32;
inline constexpr unsigned kMaxSplitDepth = 16;

// An owning heap box with value semantics: copies deeply, compares by content, and zeroes its memory when
// it releases the value. Empty only after being moved from.
template <class T> class Box {
public:
    Box()
        : ptr_(make(T{})) {}
    Box(T value)
        : ptr_(make(std::move(value))) {}
    Box(const Box& other)
        : ptr_(other.ptr_ ? make(*other.ptr_) : nullptr) {}
    Box(Box&& other) noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Box& operator=(Box other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Box() { release(); }

    T& operator*() noexcept { return *ptr_; }
    const T& operator*() const noexcept { return *ptr_; }
    T* operator->() noexcept { return ptr_; }
    const T* operator->() const noexcept { return ptr_; }
    T* get() noexcept { return ptr_; }
    const T* get() const noexcept { return ptr_; }

    bool operator==(const Box& other) const {
        if (ptr_ == nullptr || other.ptr_ == nullptr)
            return ptr_ == other.ptr_;
        return *ptr_ == *other.ptr_;
    }

private:
    template <class U> static T* make(U&& value) {
        void* raw = ::operator new(sizeof(T));
        try {
            return new (raw) T(std::forward<U>(value));
        } catch (...) {
            ::operator delete(raw);
            throw;
        }
    }
    void release() noexcept {
        if (ptr_ == nullptr)
            return;
        ptr_->~T();
        secure_wipe(ptr_, sizeof(T));
        ::operator delete(ptr_);
        ptr_ = nullptr;
    }

    T* ptr_;
};

// A saved SSH host.
struct Host {
    Text id;
    std::uint64_t version = 0; // per-host edit counter: 0 when offered new, 1 once stored
    Text label;
    Text address;
    std::optional<std::uint16_t> port; // absent: inherited from the group chain, else 22
    Text username;                     // empty: inherited from the group chain
    std::optional<Text> identity_id;
    std::optional<Text> group_id;
    List<Text> tags;
    Text notes;

    Host clone() const { return *this; }
    bool operator==(const Host&) const = default;
};

// A host group whose settings its hosts and subgroups inherit.
struct Group {
    Text id;
    Text label;
    std::optional<Text> parent_id;
    std::optional<Text> username;
    std::optional<std::uint16_t> port;
    std::optional<Text> identity_id;

    Group clone() const { return *this; }
    bool operator==(const Group&) const = default;
};

// A stored credential: a password or a private key text.
struct Identity {
    Text id;
    Text name;
    Text kind; // "password" or "privateKey"
    Text secret;
    Text key_passphrase;
    bool sync_secret = false;

    bool operator==(const Identity&) const = default;
};

// A trusted server host key; (address, port, algorithm) is unique in the document.
struct Trust {
    Text address;
    std::uint16_t port = 0;
    Text algorithm;
    Text fingerprint; // "SHA256:..."

    bool operator==(const Trust&) const = default;
};

// The kind a library item takes when its "kind" key is missing.
inline constexpr std::string_view command_kind() {
    return "command";
}

// One step of a runbook.
struct RunbookStep {
    Text label;
    Text command;
    Text expected;

    bool operator==(const RunbookStep&) const = default;
};

// A library item: a command, a runbook or a note.
struct Snippet {
    Text id;
    Text label;
    Text command;
    List<Text> tags;
    Text kind{command_kind()};
    Text project;
    Text environment;
    std::optional<Text> host_id; // may name a host that no longer exists
    bool favorite = false;
    Text notes;
    List<RunbookStep> steps;

    // The empty library item every agent note starts from (not valid until filled in).
    static Snippet make_default() { return Snippet{}; }
    bool operator==(const Snippet&) const = default;
};

// One tab of a layout.
struct WorkspaceTab {
    Text host_id; // may name a host that no longer exists
    Text title;

    bool operator==(const WorkspaceTab&) const = default;
};

// A node of a layout's split tree: a pane showing one tab, or a pane divided in two.
struct WorkspaceNode {
    struct Leaf {
        std::uint64_t tab = 0;
        bool operator==(const Leaf&) const = default;
    };
    struct Split {
        Text orientation;       // "columns": first left of second; "rows": first above second
        std::uint8_t ratio = 0; // share of `first` in percent
        Box<WorkspaceNode> first;
        Box<WorkspaceNode> second;
        bool operator==(const Split&) const = default;
    };

    std::variant<Leaf, Split> value;

    static WorkspaceNode leaf(std::uint64_t tab) { return WorkspaceNode{Leaf{tab}}; }
    static WorkspaceNode split(std::string_view orientation, std::uint8_t ratio, WorkspaceNode first,
                               WorkspaceNode second) {
        return WorkspaceNode{Split{Text(orientation), ratio, std::move(first), std::move(second)}};
    }
    const Leaf* as_leaf() const noexcept { return std::get_if<Leaf>(&value); }
    const Split* as_split() const noexcept { return std::get_if<Split>(&value); }

    // The split-tree check: depth below kMaxSplitDepth, every leaf a distinct tab below `tab_count`
    // (collected into `seen`), every split "rows" or "columns" with a ratio of 20 to 80. Throws the first
    // failure met depth-first.
    void validate(std::size_t tab_count, unsigned depth, std::unordered_set<std::uint64_t>& seen) const;

    bool operator==(const WorkspaceNode&) const = default;
};

// A saved workspace layout.
struct WorkspaceTemplate {
    Text id;
    Text label;
    List<WorkspaceTab> tabs;
    std::uint64_t active_tab = 0;
    std::optional<std::array<std::uint64_t, 2>> panes; // the legacy two-pane form
    std::optional<WorkspaceNode> tree;                 // the split-tree form
    Text orientation;
    std::uint8_t ratio = 0;

    bool operator==(const WorkspaceTemplate&) const = default;
};

// A host with its group chain applied: what the connection layer dials.
struct ResolvedHost {
    std::string address;
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> identity_id;

    bool operator==(const ResolvedHost&) const = default;
};

// The decrypted vault document.
struct VaultData {
    // Device-local texts, owned by sync, the AI settings, agents and editor drafts; opaque here.
    Text sync_state;
    Text ai_state;
    Text agent_history;
    Text editor_drafts;
    std::uint32_t schema = kSchema;
    List<Host> hosts;
    List<Group> groups;
    List<Identity> identities;
    List<Trust> trusts;
    List<Snippet> snippets;
    List<WorkspaceTemplate> layouts;

    // A deep copy sharing nothing with this document.
    VaultData clone() const { return *this; }

    // The single gate every document passes: throws the first broken rule as its sentence.
    void validate() const;

    // The host `host_id` with port, username and identity inherited through its group chain. Validates
    // the document first.
    ResolvedHost resolve(std::string_view host_id) const;

    // Inserts or replaces a host under its version counter; the document changes only when the changed
    // copy validates.
    void upsert_host(Host host);
    // Inserts or replaces a group (the last save wins); the document changes only when it validates.
    void upsert_group(Group group);

    // Wipes every text and collection and resets the counters now, ahead of release.
    void wipe() noexcept;

    bool operator==(const VaultData&) const = default;
};

// ---- rules shared by the validation and its callers ----

// The text-field rule: at most `max_bytes` bytes, not blank unless allowed, no C0/C1 control characters.
// Throws "Invalid text field".
void text(std::string_view value, std::size_t max_bytes, bool blank_allowed);

// True for exactly 32 characters of "0123456789abcdef".
bool is_identifier(std::string_view id) noexcept;

// The identifier rule for one link (form only). Throws "Invalid or duplicate record identifier".
void unique(std::string_view id);

// The identifier rule for a collection: each id well-formed and none repeated. `id_of` maps an element to
// its identifier text.
template <class Range, class IdOf> void unique(const Range& records, IdOf id_of) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(std::size(records));
    for (const auto& record : records) {
        std::string_view id = id_of(record);
        if (!is_identifier(id) || !seen.insert(id).second)
            throw Error("Invalid or duplicate record identifier");
    }
}

// ---- reading ----

// Reads a document from the decrypted payload: one JSON value (duplicate keys, a byte-order mark and
// nesting deeper than 127 refused), then only whitespace. The result is not yet validated.
VaultData read_document(std::string_view bytes);

// Readers over an already parsed JSON value (command arguments, trees): the byte reader's rules, keys taken
// in the value's (ascending) order, no line and column in the errors.
VaultData read_document_value(const json::Value& value);
Host read_host(const json::Value& value);
Group read_group(const json::Value& value);
Identity read_identity(const json::Value& value);
Trust read_trust(const json::Value& value);
Snippet read_snippet(const json::Value& value);
RunbookStep read_runbook_step(const json::Value& value);
WorkspaceTemplate read_workspace_template(const json::Value& value);
WorkspaceTab read_workspace_tab(const json::Value& value);
// A split tree node; nodes nested deeper than 127 fail with "recursion limit exceeded".
WorkspaceNode read_workspace_node(const json::Value& value);

// ---- writing ----

// The compact document in field order: the bytes sealed into the vault file.
SecretString write_document(const VaultData& data);

// The records written from the document's field lists.
template <class R>
concept Record = json::OneOf<R, VaultData, Host, Group, Identity, Trust, Snippet, RunbookStep,
                             WorkspaceTemplate, WorkspaceTab, WorkspaceNode>;

// The writer of every record, for the document, for replies that carry records (the vault snapshot) and for
// value trees: one writer serves text and trees, so both forms carry the same keys. Instantiated for
// json::Writer, json::BasicWriter<SecretString> and json::TreeWriter.
template <class Out, Record R> void write(Out& out, const R& record);

// How the page knows the records a snapshot carries to it (and it sends back to save): their names and
// declarations, from their field lists.
json::PageRecord page_record(std::type_identity<Host>);
json::PageRecord page_record(std::type_identity<Group>);
json::PageRecord page_record(std::type_identity<Snippet>);
json::PageRecord page_record(std::type_identity<WorkspaceTemplate>);

// Compact text of one record, for tests and tools.
template <class Record> std::string to_json(const Record& record) {
    std::string out;
    json::Writer writer(out);
    write(writer, record);
    return out;
}

// ---- value trees ----

// The document or any record as a value tree (the sync merge, replies that embed a record): the keys of the
// byte form, objects in ascending key order, integers as unsigned numbers. Never fails. The tree's strings
// are plain strings: wipe it (json::wipe) when it held secrets.
template <class Record> json::Value serialize(const Record& record) {
    json::Value tree;
    json::TreeWriter writer(tree);
    write(writer, record);
    return tree;
}

// Reads a document from a tree with the byte reader's rules and messages (no line and column). Checks form
// only; validation is the caller's. The tree is consumed and wiped. The first fault met is returned as an
// error value: faults of present keys in ascending key order, then the first missing required field.
std::variant<VaultData, Error> deserialize(json::Value tree);

// Record identifiers come from the common random source: 32 lowercase hexadecimal digits, or
// "Random source unavailable".
using tolvane::new_id;

} // namespace tolvane::vault::records
