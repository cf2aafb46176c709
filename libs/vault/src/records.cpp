#include "tolvane/vault/records.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

#include <span>

// Reading and writing of the document and its records. Every record reader goes through one field table:
// keys are taken in the object's order (an unknown key or a wrongly typed value fails as it is met), then
// the first missing required key in field order fails; optional fields read null and a missing key alike;
// defaulted fields keep their default only when the key is missing.
namespace tolvane::vault::records {
namespace {

using json::Value;

enum class Need { Required, Optional, Defaulted };

template <class R> struct Field {
    std::string_view key;
    Need need;
    void (*read)(R&, const Value&);
};

template <class R, std::size_t N>
[[noreturn]] void fail_unknown(std::string_view key, const std::array<Field<R>, N>& fields) {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i)
        names[i] = fields[i].key;
    throw Error(json::unknown_field_message(key, std::span<const std::string_view>(names)));
}

// Reads the fields of `value` into `out`. `skip` names a key read elsewhere (the tag of a tree node).
template <class R, std::size_t N>
void read_fields(R& out, const Value& value, std::string_view expecting,
                 const std::array<Field<R>, N>& fields, std::string_view skip = {}) {
    if (!value.is_object())
        json::fail_invalid_type(value, expecting);
    std::array<bool, N> seen{};
    for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        if (!skip.empty() && key == skip)
            continue;
        std::size_t i = 0;
        while (i < N && fields[i].key != key)
            ++i;
        if (i == N)
            fail_unknown(key, fields);
        seen[i] = true;
        fields[i].read(out, item);
    }
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && fields[i].need == Need::Required)
            throw Error(format("missing field `{}`", fields[i].key));
}

// A record read through its field table.
template <class R, std::size_t N>
R read_record(const Value& value, std::string_view expecting, const std::array<Field<R>, N>& fields) {
    R out;
    read_fields(out, value, expecting, fields);
    return out;
}

Text read_text(const Value& value) {
    if (!value.is_string())
        json::fail_invalid_type(value, "a string");
    return Text(value.get_ref<const std::string&>());
}

std::optional<Text> read_optional_text(const Value& value) {
    if (value.is_null())
        return std::nullopt;
    return read_text(value);
}

std::optional<std::uint16_t> read_optional_u16(const Value& value) {
    if (value.is_null())
        return std::nullopt;
    return json::read_u16(value);
}

template <class T, T (*ReadOne)(const Value&)> List<T> read_list(const Value& value) {
    const auto& items = json::read_array(value);
    List<T> out;
    out.reserve(items.size());
    for (const auto& item : items)
        out.push_back(ReadOne(item));
    return out;
}

List<Text> read_texts(const Value& value) {
    return read_list<Text, read_text>(value);
}

std::optional<std::array<std::uint64_t, 2>> read_panes(const Value& value) {
    if (value.is_null())
        return std::nullopt;
    if (!value.is_array())
        json::fail_invalid_type(value, "an array of length 2");
    const auto& items = value.get_ref<const Value::array_t&>();
    if (items.size() != 2)
        throw Error(format("invalid length {}, expected an array of length 2", items.size()));
    return std::array<std::uint64_t, 2>{json::read_u64(items[0]), json::read_u64(items[1])};
}

// ---- field tables, in declared (and writer) order ----

const std::array<Field<Host>, 10> kHostFields{{
    {"id", Need::Required,
     [](Host& r, const Value& v) {
         r.id = read_text(v);
     }},
    {"version", Need::Required,
     [](Host& r, const Value& v) {
         r.version = json::read_u64(v);
     }},
    {"label", Need::Required,
     [](Host& r, const Value& v) {
         r.label = read_text(v);
     }},
    {"address", Need::Required,
     [](Host& r, const Value& v) {
         r.address = read_text(v);
     }},
    {"port", Need::Optional,
     [](Host& r, const Value& v) {
         r.port = read_optional_u16(v);
     }},
    {"username", Need::Required,
     [](Host& r, const Value& v) {
         r.username = read_text(v);
     }},
    {"identityId", Need::Optional,
     [](Host& r, const Value& v) {
         r.identity_id = read_optional_text(v);
     }},
    {"groupId", Need::Optional,
     [](Host& r, const Value& v) {
         r.group_id = read_optional_text(v);
     }},
    {"tags", Need::Required,
     [](Host& r, const Value& v) {
         r.tags = read_texts(v);
     }},
    {"notes", Need::Required,
     [](Host& r, const Value& v) {
         r.notes = read_text(v);
     }},
}};

const std::array<Field<Group>, 6> kGroupFields{{
    {"id", Need::Required,
     [](Group& r, const Value& v) {
         r.id = read_text(v);
     }},
    {"label", Need::Required,
     [](Group& r, const Value& v) {
         r.label = read_text(v);
     }},
    {"parentId", Need::Optional,
     [](Group& r, const Value& v) {
         r.parent_id = read_optional_text(v);
     }},
    {"username", Need::Optional,
     [](Group& r, const Value& v) {
         r.username = read_optional_text(v);
     }},
    {"port", Need::Optional,
     [](Group& r, const Value& v) {
         r.port = read_optional_u16(v);
     }},
    {"identityId", Need::Optional,
     [](Group& r, const Value& v) {
         r.identity_id = read_optional_text(v);
     }},
}};

const std::array<Field<Identity>, 6> kIdentityFields{{
    {"id", Need::Required,
     [](Identity& r, const Value& v) {
         r.id = read_text(v);
     }},
    {"name", Need::Required,
     [](Identity& r, const Value& v) {
         r.name = read_text(v);
     }},
    {"kind", Need::Required,
     [](Identity& r, const Value& v) {
         r.kind = read_text(v);
     }},
    {"secret", Need::Required,
     [](Identity& r, const Value& v) {
         r.secret = read_text(v);
     }},
    {"keyPassphrase", Need::Required,
     [](Identity& r, const Value& v) {
         r.key_passphrase = read_text(v);
     }},
    {"syncSecret", Need::Required,
     [](Identity& r, const Value& v) {
         r.sync_secret = json::read_bool(v);
     }},
}};

const std::array<Field<Trust>, 4> kTrustFields{{
    {"address", Need::Required,
     [](Trust& r, const Value& v) {
         r.address = read_text(v);
     }},
    {"port", Need::Required,
     [](Trust& r, const Value& v) {
         r.port = json::read_u16(v);
     }},
    {"algorithm", Need::Required,
     [](Trust& r, const Value& v) {
         r.algorithm = read_text(v);
     }},
    {"fingerprint", Need::Required,
     [](Trust& r, const Value& v) {
         r.fingerprint = read_text(v);
     }},
}};

const std::array<Field<RunbookStep>, 3> kStepFields{{
    {"label", Need::Required,
     [](RunbookStep& r, const Value& v) {
         r.label = read_text(v);
     }},
    {"command", Need::Required,
     [](RunbookStep& r, const Value& v) {
         r.command = read_text(v);
     }},
    {"expected", Need::Required,
     [](RunbookStep& r, const Value& v) {
         r.expected = read_text(v);
     }},
}};

const std::array<Field<Snippet>, 11> kSnippetFields{{
    {"id", Need::Required,
     [](Snippet& r, const Value& v) {
         r.id = read_text(v);
     }},
    {"label", Need::Required,
     [](Snippet& r, const Value& v) {
         r.label = read_text(v);
     }},
    {"command", Need::Required,
     [](Snippet& r, const Value& v) {
         r.command = read_text(v);
     }},
    {"tags", Need::Required,
     [](Snippet& r, const Value& v) {
         r.tags = read_texts(v);
     }},
    {"kind", Need::Defaulted,
     [](Snippet& r, const Value& v) {
         r.kind = read_text(v);
     }},
    {"project", Need::Defaulted,
     [](Snippet& r, const Value& v) {
         r.project = read_text(v);
     }},
    {"environment", Need::Defaulted,
     [](Snippet& r, const Value& v) {
         r.environment = read_text(v);
     }},
    {"hostId", Need::Optional,
     [](Snippet& r, const Value& v) {
         r.host_id = read_optional_text(v);
     }},
    {"favorite", Need::Defaulted,
     [](Snippet& r, const Value& v) {
         r.favorite = json::read_bool(v);
     }},
    {"notes", Need::Defaulted,
     [](Snippet& r, const Value& v) {
         r.notes = read_text(v);
     }},
    {"steps", Need::Defaulted,
     [](Snippet& r, const Value& v) {
         r.steps = read_list<RunbookStep, read_runbook_step>(v);
     }},
}};

const std::array<Field<WorkspaceTab>, 2> kTabFields{{
    {"hostId", Need::Required,
     [](WorkspaceTab& r, const Value& v) {
         r.host_id = read_text(v);
     }},
    {"title", Need::Required,
     [](WorkspaceTab& r, const Value& v) {
         r.title = read_text(v);
     }},
}};

WorkspaceNode read_node(const Value& value, int depth);

std::optional<WorkspaceNode> read_tree(const Value& value) {
    if (value.is_null())
        return std::nullopt;
    return read_node(value, 1);
}

const std::array<Field<WorkspaceTemplate>, 8> kTemplateFields{{
    {"id", Need::Required,
     [](WorkspaceTemplate& r, const Value& v) {
         r.id = read_text(v);
     }},
    {"label", Need::Required,
     [](WorkspaceTemplate& r, const Value& v) {
         r.label = read_text(v);
     }},
    {"tabs", Need::Required,
     [](WorkspaceTemplate& r, const Value& v) {
         r.tabs = read_list<WorkspaceTab, read_workspace_tab>(v);
     }},
    {"activeTab", Need::Required,
     [](WorkspaceTemplate& r, const Value& v) {
         r.active_tab = json::read_u64(v);
     }},
    {"panes", Need::Optional,
     [](WorkspaceTemplate& r, const Value& v) {
         r.panes = read_panes(v);
     }},
    {"tree", Need::Optional,
     [](WorkspaceTemplate& r, const Value& v) {
         r.tree = read_tree(v);
     }},
    {"orientation", Need::Required,
     [](WorkspaceTemplate& r, const Value& v) {
         r.orientation = read_text(v);
     }},
    {"ratio", Need::Required,
     [](WorkspaceTemplate& r, const Value& v) {
         r.ratio = json::read_u8(v);
     }},
}};

const std::array<Field<VaultData>, 11> kDocumentFields{{
    {"syncState", Need::Defaulted,
     [](VaultData& r, const Value& v) {
         r.sync_state = read_text(v);
     }},
    {"aiState", Need::Defaulted,
     [](VaultData& r, const Value& v) {
         r.ai_state = read_text(v);
     }},
    {"agentHistory", Need::Defaulted,
     [](VaultData& r, const Value& v) {
         r.agent_history = read_text(v);
     }},
    {"editorDrafts", Need::Defaulted,
     [](VaultData& r, const Value& v) {
         r.editor_drafts = read_text(v);
     }},
    {"schema", Need::Required,
     [](VaultData& r, const Value& v) {
         r.schema = json::read_u32(v);
     }},
    {"hosts", Need::Required,
     [](VaultData& r, const Value& v) {
         r.hosts = read_list<Host, read_host>(v);
     }},
    {"groups", Need::Required,
     [](VaultData& r, const Value& v) {
         r.groups = read_list<Group, read_group>(v);
     }},
    {"identities", Need::Required,
     [](VaultData& r, const Value& v) {
         r.identities = read_list<Identity, read_identity>(v);
     }},
    {"trusts", Need::Required,
     [](VaultData& r, const Value& v) {
         r.trusts = read_list<Trust, read_trust>(v);
     }},
    {"snippets", Need::Required,
     [](VaultData& r, const Value& v) {
         r.snippets = read_list<Snippet, read_snippet>(v);
     }},
    {"layouts", Need::Defaulted,
     [](VaultData& r, const Value& v) {
         r.layouts = read_list<WorkspaceTemplate, read_workspace_template>(v);
     }},
}};

// ---- the split tree ----

const std::array<Field<WorkspaceNode::Leaf>, 1> kLeafFields{{
    {"tab", Need::Required,
     [](WorkspaceNode::Leaf& r, const Value& v) {
         r.tab = json::read_u64(v);
     }},
}};

// A split's children are read after its own fields, one level deeper.
struct SplitFields {
    Text orientation;
    std::uint8_t ratio = 0;
    const Value* first = nullptr;
    const Value* second = nullptr;
};

const std::array<Field<SplitFields>, 4> kSplitFields{{
    {"orientation", Need::Required,
     [](SplitFields& r, const Value& v) {
         r.orientation = read_text(v);
     }},
    {"ratio", Need::Required,
     [](SplitFields& r, const Value& v) {
         r.ratio = json::read_u8(v);
     }},
    {"first", Need::Required,
     [](SplitFields& r, const Value& v) {
         r.first = &v;
     }},
    {"second", Need::Required,
     [](SplitFields& r, const Value& v) {
         r.second = &v;
     }},
}};

// `depth` counts nodes from the root (1). The guard keeps trees that arrive already parsed (command
// arguments, synced data) from exhausting the stack here or in the recursive copy, wipe and check.
WorkspaceNode read_node(const Value& value, int depth) {
    if (depth > json::kMaxDepth)
        throw Error("recursion limit exceeded");
    if (!value.is_object())
        json::fail_invalid_type(value, "internally tagged enum WorkspaceNode");
    const auto& object = value.get_ref<const Value::object_t&>();
    auto tag = object.find("type");
    if (tag == object.end())
        throw Error("missing field `type`");
    if (!tag->second.is_string())
        json::fail_invalid_type(tag->second, "variant identifier");
    const std::string& variant = tag->second.get_ref<const std::string&>();
    if (variant == "leaf") {
        WorkspaceNode::Leaf leaf;
        read_fields(leaf, value, "struct variant WorkspaceNode::Leaf", kLeafFields, "type");
        return WorkspaceNode{leaf};
    }
    if (variant == "split") {
        SplitFields fields;
        read_fields(fields, value, "struct variant WorkspaceNode::Split", kSplitFields, "type");
        WorkspaceNode first = read_node(*fields.first, depth + 1);
        WorkspaceNode second = read_node(*fields.second, depth + 1);
        return WorkspaceNode{WorkspaceNode::Split{std::move(fields.orientation), fields.ratio,
                                                  std::move(first), std::move(second)}};
    }
    throw Error(json::unknown_variant_message(variant, {"leaf", "split"}));
}

// Wipes a parsed tree on every way out: it held the document's secrets in plain strings.
struct WipeOnExit {
    Value& value;
    ~WipeOnExit() { json::wipe(value); }
};

// ---- writing ----

template <class W> void text_field(W& w, std::string_view key, std::string_view value) {
    w.key(key).string(value);
}

template <class W> void optional_text_field(W& w, std::string_view key, const std::optional<Text>& value) {
    w.key(key);
    if (value)
        w.string(*value);
    else
        w.null();
}

template <class W, class Int>
void optional_int_field(W& w, std::string_view key, const std::optional<Int>& value) {
    w.key(key);
    if (value)
        w.unsigned_int(*value);
    else
        w.null();
}

template <class W, class Item> void list_field(W& w, std::string_view key, const List<Item>& items) {
    w.key(key).begin_array();
    for (const auto& item : items) {
        if constexpr (std::is_same_v<Item, Text>)
            w.string(item);
        else
            write(w, item);
    }
    w.end_array();
}

} // namespace

// ---- readers ----

VaultData read_document(std::string_view bytes) {
    Value tree = json::parse(bytes);
    WipeOnExit wipe{tree};
    return read_document_value(tree);
}

VaultData read_document_value(const Value& value) {
    return read_record(value, "struct VaultData", kDocumentFields);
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
    return read_record(value, "struct Host", kHostFields);
}

Group read_group(const Value& value) {
    return read_record(value, "struct Group", kGroupFields);
}

Identity read_identity(const Value& value) {
    return read_record(value, "struct Identity", kIdentityFields);
}

Trust read_trust(const Value& value) {
    return read_record(value, "struct Trust", kTrustFields);
}

Snippet read_snippet(const Value& value) {
    return read_record(value, "struct Snippet", kSnippetFields);
}

RunbookStep read_runbook_step(const Value& value) {
    return read_record(value, "struct RunbookStep", kStepFields);
}

WorkspaceTemplate read_workspace_template(const Value& value) {
    return read_record(value, "struct WorkspaceTemplate", kTemplateFields);
}

WorkspaceTab read_workspace_tab(const Value& value) {
    return read_record(value, "struct WorkspaceTab", kTabFields);
}

WorkspaceNode read_workspace_node(const Value& value) {
    return read_node(value, 1);
}

// ---- writers ----

template <class W> void write(W& w, const VaultData& d) {
    w.begin_object();
    // The device-local texts are left out when empty.
    if (!d.sync_state.empty())
        text_field(w, "syncState", d.sync_state);
    if (!d.ai_state.empty())
        text_field(w, "aiState", d.ai_state);
    if (!d.agent_history.empty())
        text_field(w, "agentHistory", d.agent_history);
    if (!d.editor_drafts.empty())
        text_field(w, "editorDrafts", d.editor_drafts);
    w.key("schema").unsigned_int(d.schema);
    list_field(w, "hosts", d.hosts);
    list_field(w, "groups", d.groups);
    list_field(w, "identities", d.identities);
    list_field(w, "trusts", d.trusts);
    list_field(w, "snippets", d.snippets);
    list_field(w, "layouts", d.layouts);
    w.end_object();
}

template <class W> void write(W& w, const Host& h) {
    w.begin_object();
    text_field(w, "id", h.id);
    w.key("version").unsigned_int(h.version);
    text_field(w, "label", h.label);
    text_field(w, "address", h.address);
    optional_int_field(w, "port", h.port);
    text_field(w, "username", h.username);
    optional_text_field(w, "identityId", h.identity_id);
    optional_text_field(w, "groupId", h.group_id);
    list_field(w, "tags", h.tags);
    text_field(w, "notes", h.notes);
    w.end_object();
}

template <class W> void write(W& w, const Group& g) {
    w.begin_object();
    text_field(w, "id", g.id);
    text_field(w, "label", g.label);
    optional_text_field(w, "parentId", g.parent_id);
    optional_text_field(w, "username", g.username);
    optional_int_field(w, "port", g.port);
    optional_text_field(w, "identityId", g.identity_id);
    w.end_object();
}

template <class W> void write(W& w, const Identity& i) {
    w.begin_object();
    text_field(w, "id", i.id);
    text_field(w, "name", i.name);
    text_field(w, "kind", i.kind);
    text_field(w, "secret", i.secret);
    text_field(w, "keyPassphrase", i.key_passphrase);
    w.key("syncSecret").boolean(i.sync_secret);
    w.end_object();
}

template <class W> void write(W& w, const Trust& t) {
    w.begin_object();
    text_field(w, "address", t.address);
    w.key("port").unsigned_int(t.port);
    text_field(w, "algorithm", t.algorithm);
    text_field(w, "fingerprint", t.fingerprint);
    w.end_object();
}

template <class W> void write(W& w, const Snippet& s) {
    w.begin_object();
    text_field(w, "id", s.id);
    text_field(w, "label", s.label);
    text_field(w, "command", s.command);
    list_field(w, "tags", s.tags);
    text_field(w, "kind", s.kind);
    text_field(w, "project", s.project);
    text_field(w, "environment", s.environment);
    optional_text_field(w, "hostId", s.host_id);
    w.key("favorite").boolean(s.favorite);
    text_field(w, "notes", s.notes);
    list_field(w, "steps", s.steps);
    w.end_object();
}

template <class W> void write(W& w, const RunbookStep& s) {
    w.begin_object();
    text_field(w, "label", s.label);
    text_field(w, "command", s.command);
    text_field(w, "expected", s.expected);
    w.end_object();
}

template <class W> void write(W& w, const WorkspaceTemplate& t) {
    w.begin_object();
    text_field(w, "id", t.id);
    text_field(w, "label", t.label);
    list_field(w, "tabs", t.tabs);
    w.key("activeTab").unsigned_int(t.active_tab);
    w.key("panes");
    if (t.panes)
        w.begin_array().unsigned_int((*t.panes)[0]).unsigned_int((*t.panes)[1]).end_array();
    else
        w.null();
    // An absent tree is left out, never written as null.
    if (t.tree) {
        w.key("tree");
        write(w, *t.tree);
    }
    text_field(w, "orientation", t.orientation);
    w.key("ratio").unsigned_int(t.ratio);
    w.end_object();
}

template <class W> void write(W& w, const WorkspaceTab& t) {
    w.begin_object();
    text_field(w, "hostId", t.host_id);
    text_field(w, "title", t.title);
    w.end_object();
}

template <class W> void write(W& w, const WorkspaceNode& n) {
    w.begin_object();
    if (const auto* leaf = n.as_leaf()) {
        text_field(w, "type", "leaf");
        w.key("tab").unsigned_int(leaf->tab);
    } else {
        const auto& split = *n.as_split();
        text_field(w, "type", "split");
        text_field(w, "orientation", split.orientation);
        w.key("ratio").unsigned_int(split.ratio);
        w.key("first");
        write(w, *split.first);
        w.key("second");
        write(w, *split.second);
    }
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
