#include "tolvane/vault/records.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

#include <span>
#include <tuple>
#include <type_traits>

// Reading and writing of the document and its records, both driven by one field list per record: its keys
// in declared (and writer) order, each with the member it fills and how a missing key is taken. Readers
// take keys in the object's order (an unknown key or a wrongly typed value fails as it is met), then the
// first missing required key in field order fails; optional fields read null and a missing key alike;
// defaulted fields keep their default only when the key is missing.
namespace tolvane::vault::records {
namespace {

using json::Value;

enum class Need { Required, Optional, Defaulted };
// Whether the writer leaves the key out when the field holds nothing (an empty text, an absent value).
enum class Empty { Written, LeftOut };

template <class R, class T> struct Field {
    using Type = T;
    std::string_view key;
    T R::*member;
    Need need = Need::Required;
    Empty empty = Empty::Written;
};
template <class R, class T> Field(std::string_view, T R::*) -> Field<R, T>;
template <class R, class T> Field(std::string_view, T R::*, Need) -> Field<R, T>;
template <class R, class T> Field(std::string_view, T R::*, Need, Empty) -> Field<R, T>;

// Each record's name in read errors and its field list; the split tree's nodes also carry their tag.
template <class R> struct Record;

template <> struct Record<Host> {
    static constexpr std::string_view name = "struct Host";
    static constexpr std::tuple fields{
        Field{"id", &Host::id},
        Field{"version", &Host::version},
        Field{"label", &Host::label},
        Field{"address", &Host::address},
        Field{"port", &Host::port, Need::Optional},
        Field{"username", &Host::username},
        Field{"identityId", &Host::identity_id, Need::Optional},
        Field{"groupId", &Host::group_id, Need::Optional},
        Field{"tags", &Host::tags},
        Field{"notes", &Host::notes},
    };
};

template <> struct Record<Group> {
    static constexpr std::string_view name = "struct Group";
    static constexpr std::tuple fields{
        Field{"id", &Group::id},
        Field{"label", &Group::label},
        Field{"parentId", &Group::parent_id, Need::Optional},
        Field{"username", &Group::username, Need::Optional},
        Field{"port", &Group::port, Need::Optional},
        Field{"identityId", &Group::identity_id, Need::Optional},
    };
};

template <> struct Record<Identity> {
    static constexpr std::string_view name = "struct Identity";
    static constexpr std::tuple fields{
        Field{"id", &Identity::id},
        Field{"name", &Identity::name},
        Field{"kind", &Identity::kind},
        Field{"secret", &Identity::secret},
        Field{"keyPassphrase", &Identity::key_passphrase},
        Field{"syncSecret", &Identity::sync_secret},
    };
};

template <> struct Record<Trust> {
    static constexpr std::string_view name = "struct Trust";
    static constexpr std::tuple fields{
        Field{"address", &Trust::address},
        Field{"port", &Trust::port},
        Field{"algorithm", &Trust::algorithm},
        Field{"fingerprint", &Trust::fingerprint},
    };
};

template <> struct Record<RunbookStep> {
    static constexpr std::string_view name = "struct RunbookStep";
    static constexpr std::tuple fields{
        Field{"label", &RunbookStep::label},
        Field{"command", &RunbookStep::command},
        Field{"expected", &RunbookStep::expected},
    };
};

template <> struct Record<Snippet> {
    static constexpr std::string_view name = "struct Snippet";
    static constexpr std::tuple fields{
        Field{"id", &Snippet::id},
        Field{"label", &Snippet::label},
        Field{"command", &Snippet::command},
        Field{"tags", &Snippet::tags},
        Field{"kind", &Snippet::kind, Need::Defaulted},
        Field{"project", &Snippet::project, Need::Defaulted},
        Field{"environment", &Snippet::environment, Need::Defaulted},
        Field{"hostId", &Snippet::host_id, Need::Optional},
        Field{"favorite", &Snippet::favorite, Need::Defaulted},
        Field{"notes", &Snippet::notes, Need::Defaulted},
        Field{"steps", &Snippet::steps, Need::Defaulted},
    };
};

template <> struct Record<WorkspaceTab> {
    static constexpr std::string_view name = "struct WorkspaceTab";
    static constexpr std::tuple fields{
        Field{"hostId", &WorkspaceTab::host_id},
        Field{"title", &WorkspaceTab::title},
    };
};

template <> struct Record<WorkspaceTemplate> {
    static constexpr std::string_view name = "struct WorkspaceTemplate";
    static constexpr std::tuple fields{
        Field{"id", &WorkspaceTemplate::id},
        Field{"label", &WorkspaceTemplate::label},
        Field{"tabs", &WorkspaceTemplate::tabs},
        Field{"activeTab", &WorkspaceTemplate::active_tab},
        Field{"panes", &WorkspaceTemplate::panes, Need::Optional},
        // An absent tree is left out, never written as null.
        Field{"tree", &WorkspaceTemplate::tree, Need::Optional, Empty::LeftOut},
        Field{"orientation", &WorkspaceTemplate::orientation},
        Field{"ratio", &WorkspaceTemplate::ratio},
    };
};

template <> struct Record<VaultData> {
    static constexpr std::string_view name = "struct VaultData";
    static constexpr std::tuple fields{
        // The device-local texts come first and are left out when empty.
        Field{"syncState", &VaultData::sync_state, Need::Defaulted, Empty::LeftOut},
        Field{"aiState", &VaultData::ai_state, Need::Defaulted, Empty::LeftOut},
        Field{"agentHistory", &VaultData::agent_history, Need::Defaulted, Empty::LeftOut},
        Field{"editorDrafts", &VaultData::editor_drafts, Need::Defaulted, Empty::LeftOut},
        Field{"schema", &VaultData::schema},
        Field{"hosts", &VaultData::hosts},
        Field{"groups", &VaultData::groups},
        Field{"identities", &VaultData::identities},
        Field{"trusts", &VaultData::trusts},
        Field{"snippets", &VaultData::snippets},
        Field{"layouts", &VaultData::layouts, Need::Defaulted},
    };
};

// The split tree's nodes, told apart by the key "type".
constexpr std::string_view kNodeTag = "type";

template <> struct Record<WorkspaceNode::Leaf> {
    static constexpr std::string_view name = "struct variant WorkspaceNode::Leaf";
    static constexpr std::string_view tag = "leaf";
    static constexpr std::tuple fields{
        Field{"tab", &WorkspaceNode::Leaf::tab},
    };
};

template <> struct Record<WorkspaceNode::Split> {
    static constexpr std::string_view name = "struct variant WorkspaceNode::Split";
    static constexpr std::string_view tag = "split";
    static constexpr std::tuple fields{
        Field{"orientation", &WorkspaceNode::Split::orientation},
        Field{"ratio", &WorkspaceNode::Split::ratio},
        Field{"first", &WorkspaceNode::Split::first},
        Field{"second", &WorkspaceNode::Split::second},
    };
};

template <class R> constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(Record<R>::fields)>;

template <class R, std::size_t I>
using FieldType = typename std::remove_cvref_t<decltype(std::get<I>(Record<R>::fields))>::Type;

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsList : std::false_type {};
template <class T> struct IsList<List<T>> : std::true_type {};

using Panes = std::array<std::uint64_t, 2>;

// ---- reading ----

// A split's children, met among its fields and read after them, one level deeper.
struct Children {
    std::array<std::pair<Box<WorkspaceNode>*, const Value*>, 2> met{};
    std::size_t count = 0;
};

template <class R> struct FieldReader {
    std::string_view key;
    Need need;
    void (*read)(R&, const Value&, Children&);
};

template <class R> R read_record(const Value& value);

Text read_text(const Value& value) {
    if (!value.is_string())
        json::fail_invalid_type(value, "a string");
    return Text(value.get_ref<const std::string&>());
}

Panes read_panes(const Value& value) {
    if (!value.is_array())
        json::fail_invalid_type(value, "an array of length 2");
    const auto& items = value.get_ref<const Value::array_t&>();
    if (items.size() != 2)
        throw Error(format("invalid length {}, expected an array of length 2", items.size()));
    return Panes{json::read_u64(items[0]), json::read_u64(items[1])};
}

WorkspaceNode read_node(const Value& value, int depth);

template <class T> T read_value(const Value& value) {
    if constexpr (std::is_same_v<T, Text>)
        return read_text(value);
    else if constexpr (std::is_same_v<T, bool>)
        return json::read_bool(value);
    else if constexpr (std::is_same_v<T, std::uint8_t>)
        return json::read_u8(value);
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return json::read_u16(value);
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return json::read_u32(value);
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return json::read_u64(value);
    else if constexpr (std::is_same_v<T, Panes>)
        return read_panes(value);
    else if constexpr (std::is_same_v<T, WorkspaceNode>)
        return read_node(value, 1);
    else if constexpr (IsOptional<T>::value) {
        if (value.is_null())
            return std::nullopt;
        return read_value<typename T::value_type>(value);
    } else if constexpr (IsList<T>::value) {
        const auto& items = json::read_array(value);
        T out;
        out.reserve(items.size());
        for (const auto& item : items)
            out.push_back(read_value<typename T::value_type>(item));
        return out;
    } else {
        return read_record<T>(value);
    }
}

template <class R, std::size_t I> void read_field(R& out, const Value& value, Children& children) {
    constexpr auto& field = std::get<I>(Record<R>::fields);
    using T = FieldType<R, I>;
    if constexpr (std::is_same_v<T, Box<WorkspaceNode>>)
        children.met[children.count++] = {&(out.*field.member), &value};
    else
        out.*field.member = read_value<T>(value);
}

template <class R, std::size_t... I> constexpr auto field_readers(std::index_sequence<I...>) {
    return std::array<FieldReader<R>, sizeof...(I)>{FieldReader<R>{
        std::get<I>(Record<R>::fields).key, std::get<I>(Record<R>::fields).need, &read_field<R, I>}...};
}

template <class R>
constexpr std::array<FieldReader<R>, kFieldCount<R>>
    kReaders = field_readers<R>(std::make_index_sequence<kFieldCount<R>>{});

template <class R> [[noreturn]] void fail_unknown(std::string_view key) {
    std::array<std::string_view, kFieldCount<R>> names;
    for (std::size_t i = 0; i < names.size(); ++i)
        names[i] = kReaders<R>[i].key;
    throw Error(json::unknown_field_message(key, std::span<const std::string_view>(names)));
}

// Reads the fields of `value` into `out`. `skip` names a key read elsewhere (the tag of a tree node).
template <class R>
void read_fields(R& out, const Value& value, Children& children, std::string_view skip = {}) {
    if (!value.is_object())
        json::fail_invalid_type(value, Record<R>::name);
    constexpr std::size_t n = kFieldCount<R>;
    std::array<bool, n> seen{};
    for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        if (!skip.empty() && key == skip)
            continue;
        std::size_t i = 0;
        while (i < n && kReaders<R>[i].key != key)
            ++i;
        if (i == n)
            fail_unknown<R>(key);
        seen[i] = true;
        kReaders<R>[i].read(out, item, children);
    }
    for (std::size_t i = 0; i < n; ++i)
        if (!seen[i] && kReaders<R>[i].need == Need::Required)
            throw Error(format("missing field `{}`", kReaders<R>[i].key));
}

template <class R> R read_record(const Value& value) {
    R out;
    Children none;
    read_fields(out, value, none);
    return out;
}

// `depth` counts nodes from the root (1). The guard keeps trees that arrive already parsed (command
// arguments, synced data) from exhausting the stack here or in the recursive copy, wipe and check.
WorkspaceNode read_node(const Value& value, int depth) {
    using Leaf = WorkspaceNode::Leaf;
    using Split = WorkspaceNode::Split;
    if (depth > json::kMaxDepth)
        throw Error("recursion limit exceeded");
    if (!value.is_object())
        json::fail_invalid_type(value, "internally tagged enum WorkspaceNode");
    const auto& object = value.get_ref<const Value::object_t&>();
    auto tag = object.find(kNodeTag);
    if (tag == object.end())
        throw Error(format("missing field `{}`", kNodeTag));
    if (!tag->second.is_string())
        json::fail_invalid_type(tag->second, "variant identifier");
    const std::string& variant = tag->second.get_ref<const std::string&>();
    Children children;
    if (variant == Record<Leaf>::tag) {
        Leaf leaf;
        read_fields(leaf, value, children, kNodeTag);
        return WorkspaceNode{leaf};
    }
    if (variant == Record<Split>::tag) {
        Split split{Text(), 0, WorkspaceNode::leaf(0), WorkspaceNode::leaf(0)};
        read_fields(split, value, children, kNodeTag);
        for (std::size_t i = 0; i < children.count; ++i)
            **children.met[i].first = read_node(*children.met[i].second, depth + 1);
        return WorkspaceNode{std::move(split)};
    }
    throw Error(json::unknown_variant_message(variant, {Record<Leaf>::tag, Record<Split>::tag}));
}

// Wipes a parsed tree on every way out: it held the document's secrets in plain strings.
struct WipeOnExit {
    Value& value;
    ~WipeOnExit() { json::wipe(value); }
};

// ---- writing ----

// Only texts and optional values can hold nothing.
template <class T> bool holds_nothing(const T& value) {
    if constexpr (IsOptional<T>::value)
        return !value;
    else if constexpr (std::is_same_v<T, Text>)
        return value.empty();
    else
        return false;
}

template <class W, class T> void write_value(W& w, const T& value) {
    if constexpr (std::is_same_v<T, Text>)
        w.string(value);
    else if constexpr (std::is_same_v<T, bool>)
        w.boolean(value);
    else if constexpr (std::is_unsigned_v<T>)
        w.unsigned_int(value);
    else if constexpr (std::is_same_v<T, Panes>)
        w.begin_array().unsigned_int(value[0]).unsigned_int(value[1]).end_array();
    else if constexpr (std::is_same_v<T, Box<WorkspaceNode>>)
        write(w, *value);
    else if constexpr (IsOptional<T>::value) {
        if (value)
            write_value(w, *value);
        else
            w.null();
    } else if constexpr (IsList<T>::value) {
        w.begin_array();
        for (const auto& item : value)
            write_value(w, item);
        w.end_array();
    } else {
        write(w, value);
    }
}

// The fields of `record` in list order, inside an object the caller opened.
template <class W, class R> void write_fields(W& w, const R& record) {
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                const auto& value = record.*f.member;
                if (f.empty == Empty::LeftOut && holds_nothing(value))
                    return;
                w.key(f.key);
                write_value(w, value);
            };
            (one(field), ...);
        },
        Record<R>::fields);
}

template <class W, class R> void write_record(W& w, const R& record) {
    w.begin_object();
    write_fields(w, record);
    w.end_object();
}

} // namespace

// ---- readers ----

VaultData read_document(std::string_view bytes) {
    Value tree = json::parse(bytes);
    WipeOnExit wipe{tree};
    return read_document_value(tree);
}

VaultData read_document_value(const Value& value) {
    return read_record<VaultData>(value);
}

std::variant<VaultData, Error> deserialize(Value tree) {
    WipeOnExit wipe{tree};
    try {
        return read_document_value(tree);
    } catch (const Error& fault) {
        return fault;
    }
}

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

WorkspaceNode read_workspace_node(const Value& value) {
    return read_node(value, 1);
}

// ---- writers ----

template <class W> void write(W& w, const VaultData& d) {
    write_record(w, d);
}

template <class W> void write(W& w, const Host& h) {
    write_record(w, h);
}

template <class W> void write(W& w, const Group& g) {
    write_record(w, g);
}

template <class W> void write(W& w, const Identity& i) {
    write_record(w, i);
}

template <class W> void write(W& w, const Trust& t) {
    write_record(w, t);
}

template <class W> void write(W& w, const Snippet& s) {
    write_record(w, s);
}

template <class W> void write(W& w, const RunbookStep& s) {
    write_record(w, s);
}

template <class W> void write(W& w, const WorkspaceTemplate& t) {
    write_record(w, t);
}

template <class W> void write(W& w, const WorkspaceTab& t) {
    write_record(w, t);
}

template <class W> void write(W& w, const WorkspaceNode& n) {
    w.begin_object();
    std::visit(
        [&](const auto& node) {
            using Node = std::remove_cvref_t<decltype(node)>;
            w.key(kNodeTag).string(Record<Node>::tag);
            write_fields(w, node);
        },
        n.value);
    w.end_object();
}

SecretString write_document(const VaultData& data) {
    SecretString out;
    out.reserve(128);
    json::BasicWriter<SecretString> writer(out);
    write(writer, data);
    return out;
}

#define TOLVANE_RECORD_WRITERS(Out)                                                                          \
    template void write(Out&, const VaultData&);                                                             \
    template void write(Out&, const Host&);                                                                  \
    template void write(Out&, const Group&);                                                                 \
    template void write(Out&, const Identity&);                                                              \
    template void write(Out&, const Trust&);                                                                 \
    template void write(Out&, const Snippet&);                                                               \
    template void write(Out&, const RunbookStep&);                                                           \
    template void write(Out&, const WorkspaceTemplate&);                                                     \
    template void write(Out&, const WorkspaceTab&);                                                          \
    template void write(Out&, const WorkspaceNode&);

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
