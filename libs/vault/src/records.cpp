/*
 * Turns vault documents and single records into JSON and back, using static field lists that the
 * shared JSON code walks in both directions. Reading goes from bytes or an already parsed tree
 * through `read_record` to a filled record, and writing goes from a record through `write_record`
 * to one of three writer types. The split tree needs more: its nodes are recursive and chosen by a
 * tag, so `read_node` reads them by hand, counting depth. The functions that own a parsed tree
 * wipe it once the records are built, while `VaultData::wipe` clears the document's own members.
 * No rule about a field's value, such as a range or a reference, is applied here.
 */
#include "tolvane/vault/records.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/json_fields.hpp"

#include <type_traits>

// Reading and writing of the document and its records, both driven by one field list per record (the
// rules are json_fields.hpp's). The split tree's nodes carry their tag and read their children after their
// own fields, one level deeper.
namespace tolvane::vault::records {
namespace {

using json::Empty;
using json::Field;
using json::Need;
using json::Value;

using Panes = std::array<std::uint64_t, 2>;

// The split tree's tag and the names of its two forms.
constexpr std::string_view kNodeTag = "type";
// Both names are part of the stored form. `read_node` compares the tag with them and
// `Schema::tagged` ties them to the node types, so changing a spelling makes trees already saved
// unreadable.
constexpr std::string_view kLeaf = "leaf";
constexpr std::string_view kSplit = "split";

// A split's children, met among its fields and read after them.
struct Children {
    // Each pair holds the box to fill and the JSON value it is filled from. Two slots match the
    // two boxed fields of a split, `first` and `second`; another boxed field would need a larger
    // array. The pointers hold only while the split being read and its source value stay where
    // they are.
    std::array<std::pair<Box<WorkspaceNode>*, const Value*>, 2> met{};
    std::size_t count = 0;
};

// Declared early because `Schema` calls it, while its body in turn needs the complete `Schema` to
// read a node's fields.
WorkspaceNode read_node(const Value& value, int depth);

// The compile-time description that the JSON templates take as a parameter. Overloads are chosen
// by `std::type_identity`, an empty tag object, so a shape is found without building a record.
// `Context` is the state passed along while fields are read; here it gathers split children for
// `read_node` to finish.
struct Schema {
    using Context = Children;

    // The quoted keys are the stored names and are independent of the C++ ones, as `identityId`
    // and `identity_id` show. A member can be renamed freely, but a changed key no longer matches
    // documents already written.
    static constexpr auto shape(std::type_identity<Host>) {
        return json::shape("struct Host", Field{"id", &Host::id}, Field{"version", &Host::version},
                           Field{"label", &Host::label}, Field{"address", &Host::address},
                           Field{"port", &Host::port, Need::Optional}, Field{"username", &Host::username},
                           Field{"identityId", &Host::identity_id, Need::Optional},
                           Field{"groupId", &Host::group_id, Need::Optional}, Field{"tags", &Host::tags},
                           Field{"notes", &Host::notes});
    }

    static constexpr auto shape(std::type_identity<Group>) {
        return json::shape("struct Group", Field{"id", &Group::id}, Field{"label", &Group::label},
                           Field{"parentId", &Group::parent_id, Need::Optional},
                           Field{"username", &Group::username, Need::Optional},
                           Field{"port", &Group::port, Need::Optional},
                           Field{"identityId", &Group::identity_id, Need::Optional});
    }

    static constexpr auto shape(std::type_identity<Identity>) {
        return json::shape("struct Identity", Field{"id", &Identity::id}, Field{"name", &Identity::name},
                           Field{"kind", &Identity::kind}, Field{"secret", &Identity::secret},
                           Field{"keyPassphrase", &Identity::key_passphrase},
                           Field{"syncSecret", &Identity::sync_secret});
    }

    static constexpr auto shape(std::type_identity<Trust>) {
        return json::shape("struct Trust", Field{"address", &Trust::address}, Field{"port", &Trust::port},
                           Field{"algorithm", &Trust::algorithm}, Field{"fingerprint", &Trust::fingerprint});
    }

    static constexpr auto shape(std::type_identity<RunbookStep>) {
        return json::shape("struct RunbookStep", Field{"label", &RunbookStep::label},
                           Field{"command", &RunbookStep::command},
                           Field{"expected", &RunbookStep::expected});
    }

    // The words given to `as_page_type` describe `kind` to the page. A snippet of another kind is
    // refused later, by validation, which also asks for the content that the kind calls for.
    static constexpr auto shape(std::type_identity<Snippet>) {
        return json::shape(
            "struct Snippet", Field{"id", &Snippet::id}, Field{"label", &Snippet::label},
            Field{"command", &Snippet::command}, Field{"tags", &Snippet::tags},
            Field{"kind", &Snippet::kind, Need::Defaulted}.as_page_type(R"("command" | "runbook" | "note")"),
            Field{"project", &Snippet::project, Need::Defaulted},
            Field{"environment", &Snippet::environment, Need::Defaulted},
            Field{"hostId", &Snippet::host_id, Need::Optional},
            Field{"favorite", &Snippet::favorite, Need::Defaulted},
            Field{"notes", &Snippet::notes, Need::Defaulted},
            Field{"steps", &Snippet::steps, Need::Defaulted});
    }

    static constexpr auto shape(std::type_identity<WorkspaceTab>) {
        return json::shape("struct WorkspaceTab", Field{"hostId", &WorkspaceTab::host_id},
                           Field{"title", &WorkspaceTab::title});
    }

    // `panes` and `tree` are two ways to describe the same split view. Both are optional here, and
    // the rule that a template may not carry both is kept by validation.
    static constexpr auto shape(std::type_identity<WorkspaceTemplate>) {
        return json::shape(
            "struct WorkspaceTemplate", Field{"id", &WorkspaceTemplate::id},
            Field{"label", &WorkspaceTemplate::label}, Field{"tabs", &WorkspaceTemplate::tabs},
            Field{"activeTab", &WorkspaceTemplate::active_tab},
            Field{"panes", &WorkspaceTemplate::panes, Need::Optional},
            // An absent tree is left out, never written as null.
            Field{"tree", &WorkspaceTemplate::tree, Need::Optional, Empty::LeftOut},
            Field{"orientation", &WorkspaceTemplate::orientation}.as_page_type(R"("rows" | "columns")"),
            Field{"ratio", &WorkspaceTemplate::ratio});
    }

    // `schema` is read as a plain value; `VaultData::validate` decides whether it is supported. A
    // list added to the document needs an entry here, a line in `VaultData::wipe` and its own
    // checks in validation.
    static constexpr auto shape(std::type_identity<VaultData>) {
        return json::shape("struct VaultData",
                           // The device-local texts come first and are left out when empty.
                           Field{"syncState", &VaultData::sync_state, Need::Defaulted, Empty::LeftOut},
                           Field{"aiState", &VaultData::ai_state, Need::Defaulted, Empty::LeftOut},
                           Field{"agentHistory", &VaultData::agent_history, Need::Defaulted, Empty::LeftOut},
                           Field{"editorDrafts", &VaultData::editor_drafts, Need::Defaulted, Empty::LeftOut},
                           Field{"schema", &VaultData::schema}, Field{"hosts", &VaultData::hosts},
                           Field{"groups", &VaultData::groups}, Field{"identities", &VaultData::identities},
                           Field{"trusts", &VaultData::trusts}, Field{"snippets", &VaultData::snippets},
                           Field{"layouts", &VaultData::layouts, Need::Defaulted});
    }

    // The tag is not listed as a field of either node form. `read_node` names it to `read_fields`
    // separately, and `tagged` pairs it with each form.
    static constexpr auto shape(std::type_identity<WorkspaceNode::Leaf>) {
        return json::shape("struct variant WorkspaceNode::Leaf", Field{"tab", &WorkspaceNode::Leaf::tab});
    }

    static constexpr auto shape(std::type_identity<WorkspaceNode::Split>) {
        return json::shape(
            "struct variant WorkspaceNode::Split",
            Field{"orientation", &WorkspaceNode::Split::orientation}.as_page_type(R"("rows" | "columns")"),
            Field{"ratio", &WorkspaceNode::Split::ratio}, Field{"first", &WorkspaceNode::Split::first},
            Field{"second", &WorkspaceNode::Split::second});
    }

    // The split tree's nodes, told apart by the key "type".
    static constexpr auto tagged(std::type_identity<WorkspaceNode>) {
        return json::tagged("WorkspaceNode", kNodeTag, &WorkspaceNode::value,
                            json::alternative<WorkspaceNode::Leaf>(kLeaf),
                            json::alternative<WorkspaceNode::Split>(kSplit));
    }

    static constexpr std::string_view page_type(std::type_identity<Panes>) { return "[number, number]"; }
    // A child is a node, one box away.
    static constexpr std::string_view page_type(std::type_identity<Box<WorkspaceNode>>) {
        return json::page_name<Schema, WorkspaceNode>();
    }

    // Takes exactly two unsigned numbers: `[0, 2]` gives `{0, 2}`, while `[0]` throws "invalid
    // length 1, expected an array of length 2". The length is tested before the items are indexed.
    static Panes read(std::type_identity<Panes>, const Value& value) {
        if (!value.is_array())
            json::fail_invalid_type(value, "an array of length 2");
        const auto& items = value.get_ref<const Value::array_t&>();
        if (items.size() != 2)
            throw Error(format("invalid length {}, expected an array of length 2", items.size()));
        return Panes{json::read_u64(items[0]), json::read_u64(items[1])};
    }

    // Starts a tree at its root. Children must not come through here, because the depth would
    // begin again at 1 on each level and the limit in `read_node` would never be reached.
    static WorkspaceNode read(std::type_identity<WorkspaceNode>, const Value& value) {
        return read_node(value, 1);
    }

    // Only notes where a child belongs and where its JSON lies. This hook is given no depth, so
    // reading the child at once would lose the count; `read_node` does it after the split's own
    // fields are in.
    static void read_into(Box<WorkspaceNode>& out, const Value& value, Children& children) {
        children.met[children.count++] = {&out, &value};
    }

    template <class W> static void write(W& w, const Panes& panes) {
        w.begin_array().unsigned_int(panes[0]).unsigned_int(panes[1]).end_array();
    }

    // The call is qualified because a plain `write` would find the overloads of this struct first
    // and stop there, hiding the namespace's template for whole records.
    template <class W> static void write(W& w, const Box<WorkspaceNode>& node) { records::write(w, *node); }
};

template <class R> R read_record(const Value& value) {
    return json::read_record<Schema, R>(value);
}

// `depth` counts nodes from the root (1). The guard keeps trees that arrive already parsed (command
// arguments, synced data) from exhausting the stack here or in the recursive copy, wipe and check.
WorkspaceNode read_node(const Value& value, int depth) {
    using Leaf = WorkspaceNode::Leaf;
    using Split = WorkspaceNode::Split;
    // A node at exactly `kMaxDepth` is still read; the next level throws before its value is
    // looked at.
    if (depth > json::kMaxDepth)
        throw Error("recursion limit exceeded");
    if (!value.is_object())
        json::fail_invalid_type(value, "internally tagged enum WorkspaceNode");
    const auto& object = value.get_ref<const Value::object_t&>();
    // The tag is settled before other fields are read, since it decides which field list applies.
    // A missing tag, a tag that is not a string and an unknown name each give their own message.
    auto tag = object.find(kNodeTag);
    if (tag == object.end())
        throw Error(format("missing field `{}`", kNodeTag));
    if (!tag->second.is_string())
        json::fail_invalid_type(tag->second, "variant identifier");
    const std::string& variant = tag->second.get_ref<const std::string&>();
    // Each call has its own list, so reading a nested split cannot add to its parent's entries.
    // For a leaf it stays empty.
    Children children;
    if (variant == kLeaf) {
        Leaf leaf;
        json::read_fields<Schema>(leaf, value, children, kNodeTag);
        return WorkspaceNode{leaf};
    }
    if (variant == kSplit) {
        // The two leaves are placeholders that give each box a node to assign over. The loop below
        // puts the real children in their place.
        Split split{Text(), 0, WorkspaceNode::leaf(0), WorkspaceNode::leaf(0)};
        json::read_fields<Schema>(split, value, children, kNodeTag);
        // The first star reaches the box and the second the node inside it. For a root split
        // holding a leaf and another split, both children are read at depth 2 and the inner
        // split's own children at depth 3. The loop has to end before `split` is moved out,
        // because the noted pointers lead into this local object.
        for (std::size_t i = 0; i < children.count; ++i)
            **children.met[i].first = read_node(*children.met[i].second, depth + 1);
        return WorkspaceNode{std::move(split)};
    }
    throw Error(json::unknown_variant_message(variant, {kLeaf, kSplit}));
}

// Wipes a parsed tree on every way out: it held the document's secrets in plain strings.
struct WipeOnExit {
    // Only a reference is kept, so the guard must be declared after the value it wipes; locals are
    // destroyed in reverse order, and the tree then still exists when the destructor runs.
    Value& value;
    ~WipeOnExit() { json::wipe(value); }
};

template <class W, class R> void write_record(W& w, const R& record) {
    json::write_record<Schema>(w, record);
}

} // namespace

// ---- readers ----

VaultData read_document(std::string_view bytes) {
    Value tree = json::parse(bytes);
    // From here on the tree is wiped whether the read returns or throws. The returned records are
    // built before the wipe runs.
    WipeOnExit wipe{tree};
    return read_document_value(tree);
}

// The tree belongs to the caller and is left as it was, so wiping it is the caller's task. Nothing
// here calls `VaultData::validate`.
VaultData read_document_value(const Value& value) {
    return read_record<VaultData>(value);
}

// Takes the tree by value and wipes that object on the way out. A caller should move its tree in:
// passing a named one makes a copy, and the caller's own stays unwiped. Only an `Error` becomes a
// return value; other exceptions, such as a failed allocation, still pass through.
std::variant<VaultData, Error> deserialize(Value tree) {
    WipeOnExit wipe{tree};
    try {
        return read_document_value(tree);
    } catch (const Error& fault) {
        return fault;
    }
}

// The single-record readers share the document's field lists, so a record reads the same alone as
// inside a vault. They neither change nor wipe the value they are given.
Host read_host(const Value& value) {
    return read_record<Host>(value);
}

Group read_group(const Value& value) {
    return read_record<Group>(value);
}

Identity read_identity(const Value& value) {
    return read_record<Identity>(value);
}

Trust read_trust(const Value& value) {
    return read_record<Trust>(value);
}

Snippet read_snippet(const Value& value) {
    return read_record<Snippet>(value);
}

RunbookStep read_runbook_step(const Value& value) {
    return read_record<RunbookStep>(value);
}

WorkspaceTemplate read_workspace_template(const Value& value) {
    return read_record<WorkspaceTemplate>(value);
}

WorkspaceTab read_workspace_tab(const Value& value) {
    return read_record<WorkspaceTab>(value);
}

// Goes straight to `read_node`, because a node has no field list of its own, only a tag and two
// forms.
WorkspaceNode read_workspace_node(const Value& value) {
    return read_node(value, 1);
}

json::PageRecord page_record(std::type_identity<Host>) {
    return json::PageRecord::of<Schema, Host>();
}
json::PageRecord page_record(std::type_identity<Group>) {
    return json::PageRecord::of<Schema, Group>();
}
json::PageRecord page_record(std::type_identity<Snippet>) {
    return json::PageRecord::of<Schema, Snippet>();
}
json::PageRecord page_record(std::type_identity<WorkspaceTemplate>) {
    return json::PageRecord::of<Schema, WorkspaceTemplate>();
}

// ---- writers ----

template <class Out, Record R> void write(Out& out, const R& record) {
    write_record(out, record);
}

// The text grows directly in a `SecretString`, since it contains the identities' secrets in
// readable form. The reserved 128 bytes are just a starting size.
SecretString write_document(const VaultData& data) {
    SecretString out;
    out.reserve(128);
    json::BasicWriter<SecretString> writer(out);
    write(writer, data);
    return out;
}

// The body of `write` is visible only in this source file, so other code can link only to the
// instances made here. A new record needs a line in this list, and a new writer type needs another
// use of the macro below.
#define TOLVANE_RECORD_WRITERS(Out)                                                                          \
    template void write<Out, VaultData>(Out&, const VaultData&);                                             \
    template void write<Out, Host>(Out&, const Host&);                                                       \
    template void write<Out, Group>(Out&, const Group&);                                                     \
    template void write<Out, Identity>(Out&, const Identity&);                                               \
    template void write<Out, Trust>(Out&, const Trust&);                                                     \
    template void write<Out, Snippet>(Out&, const Snippet&);                                                 \
    template void write<Out, RunbookStep>(Out&, const RunbookStep&);                                         \
    template void write<Out, WorkspaceTemplate>(Out&, const WorkspaceTemplate&);                             \
    template void write<Out, WorkspaceTab>(Out&, const WorkspaceTab&);                                       \
    template void write<Out, WorkspaceNode>(Out&, const WorkspaceNode&);

TOLVANE_RECORD_WRITERS(json::Writer)
TOLVANE_RECORD_WRITERS(json::BasicWriter<SecretString>)
TOLVANE_RECORD_WRITERS(json::TreeWriter)

#undef TOLVANE_RECORD_WRITERS

// ---- release ----

namespace {
template <class T> void wipe_list(List<T>& list) noexcept {
    wipe_vector(list);
}
} // namespace

// Clears member by member and does not consult the field lists, so a member added to `VaultData`
// has to be added here by hand.
void VaultData::wipe() noexcept {
    sync_state.wipe();
    ai_state.wipe();
    agent_history.wipe();
    editor_drafts.wipe();
    schema = 0;
    wipe_list(hosts);
    wipe_list(groups);
    wipe_list(identities);
    wipe_list(trusts);
    wipe_list(snippets);
    wipe_list(layouts);
}

} // namespace tolvane::vault::records
