/*
 * Merges two edited copies of a shared vault document against their common base, and converts
 * between that document and the vault data a device holds. project strips a vault down to what is
 * shared, merge combines three such documents and lists conflicts, choose writes one side's answer
 * into the result, and apply turns the outcome back into vault data. Records are matched through
 * an Index of pointers into a document, which must stay alive and unchanged while its index is
 * used. Every conflict starts out with the local side in the merged document.
 */
#include "tolvane/sync_client/merge.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/sync_protocol/primitives.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

namespace tolvane::sync_client::merge {

namespace {

namespace records_ns = vault::records;
using records_ns::VaultData;

// The four layout fields that only make sense together: a tab list with its active tab and its panes.
constexpr std::array<std::string_view, 4> kLayoutUnit = {"tabs", "activeTab", "panes", "tree"};

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto& fields = object.get_ref<const Value::object_t&>();
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
}

// Absent counts as a value of its own; present values compare by kind and content (1 and 1.0 differ).
bool same(const Value* a, const Value* b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return json::equal(*a, *b);
}

bool is_collection(std::string_view name) {
    return std::find(kCollections.begin(), kCollections.end(), name) != kCollections.end();
}

const Value* find(const Index& index, std::string_view key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

// Reads a shared document's records through the vault's readers; the copy handed over is wiped there. A
// document holds credentials, so a reader's sentence leaves out the text it quotes.
VaultData read_vault(const Value& document) {
    auto read = records_ns::deserialize(Value(document));
    if (auto* fault = std::get_if<Error>(&read))
        throw Error(json::without_quoted_strings(fault->what()));
    return std::move(std::get<VaultData>(read));
}

// Replaces a collection's array by its records in key order.
void order_collection(Value& document, std::string_view name) {
    // Each index entry points into the array, so its distance from data() is its position: for ids
    // [b, a], a maps to 1 and b to 0, giving [a, b]. The array is replaced only after the loop,
    // which keeps the pointers valid until then.
    const Index index = records(document, name);
    auto& items = document[std::string(name)].get_ref<Value::array_t&>();
    Value::array_t ordered;
    ordered.reserve(items.size());
    for (const auto& [key, record] : index)
        ordered.push_back(std::move(items[static_cast<std::size_t>(record - items.data())]));
    items = std::move(ordered);
}

bool unit_equal(const Value& a, const Value& b) {
    return std::all_of(kLayoutUnit.begin(), kLayoutUnit.end(),
                       [&](std::string_view field) { return same(member(a, field), member(b, field)); });
}

bool in_unit(std::string_view field) {
    return std::find(kLayoutUnit.begin(), kLayoutUnit.end(), field) != kLayoutUnit.end();
}

void take(Value& out, const std::string& field, const Value* value) {
    if (value != nullptr)
        out[field] = *value;
}

// Field by field against the base (an empty object when the record is new on both sides); conflicting
// fields keep the local value and are named in `conflicting`, ascending.
Value merge_fields(const Value& base, const Value& local, const Value& remote, bool layout,
                   std::vector<std::string>& conflicting) {
    std::set<std::string> names;
    for (const Value* record : {&base, &local, &remote})
        if (record->is_object())
            for (const auto& [field, value] : record->get_ref<const Value::object_t&>())
                names.insert(field);

    // A layout whose tabs, active tab, panes and tree changed on both sides in different ways cannot take
    // a mixture of the two: the whole unit conflicts.
    const bool unit_conflict =
        layout && !unit_equal(local, base) && !unit_equal(remote, base) && !unit_equal(local, remote);

    Value out = Value::object();
    for (const std::string& field : names) {
        // With base 1, local 1 and remote 2 gives 2; local 2 and remote 1 gives 2; local 2 and
        // remote 3 keeps 2 and is a conflict. Absence counts as a value, so a field removed on one
        // side and untouched on the other is removed.
        const Value* b = member(base, field);
        const Value* l = member(local, field);
        const Value* r = member(remote, field);
        // Lists each unit field the records have, even one equal on both sides, so choose later
        // swaps the unit as a whole. Without a unit conflict, one pair of records agrees on all
        // four fields, and the branches below take them all from one side.
        if (unit_conflict && in_unit(field)) {
            take(out, field, l);
            conflicting.push_back(field);
        } else if (same(l, r) || same(r, b)) {
            take(out, field, l);
        } else if (same(l, b)) {
            take(out, field, r);
        } else {
            take(out, field, l);
            conflicting.push_back(field);
        }
    }
    return out;
}

Conflict deletion_conflict(std::string_view collection, const std::string& key) {
    return Conflict{std::string(collection), key, {}, true};
}

// One record key of one collection: the output record (nullopt when there is none) and any conflict.
std::optional<Value> merge_record(std::string_view collection, const std::string& key, const Value* b,
                                  const Value* l, const Value* r, std::vector<Conflict>& conflicts) {
    // Reads l and r without a check, so it may be called only once both are known to exist.
    auto field_merge = [&](const Value& against) {
        std::vector<std::string> fields;
        Value out = merge_fields(against, *l, *r, collection == "layouts", fields);
        if (!fields.empty())
            conflicts.push_back(Conflict{std::string(collection), key, std::move(fields), false});
        return out;
    };
    // New since the base. If both sides added the key, they are merged against an empty object:
    // fields only one side has are kept, and differing ones conflict.
    if (b == nullptr) {
        if (l == nullptr)
            return r ? std::optional<Value>(*r) : std::nullopt;
        if (r == nullptr || json::equal(*l, *r))
            return *l;
        return field_merge(Value::object());
    }
    // The local deletion stands in the output either way; it is a conflict only if the remote side
    // changed the record meanwhile.
    if (l == nullptr) {
        if (r != nullptr && !json::equal(*r, *b))
            conflicts.push_back(deletion_conflict(collection, key));
        return std::nullopt;
    }
    if (json::equal(*l, *b))
        return r ? std::optional<Value>(*r) : std::nullopt;
    if (r == nullptr) {
        conflicts.push_back(deletion_conflict(collection, key));
        return *l;
    }
    if (json::equal(*r, *b) || json::equal(*r, *l))
        return *l;
    return field_merge(*b);
}

Value::array_t merge_collection(std::string_view collection, const Value& base, const Value& local,
                                const Value& remote, std::vector<Conflict>& conflicts) {
    const Index b = records(base, collection);
    const Index l = records(local, collection);
    const Index r = records(remote, collection);
    std::set<std::string> keys;
    for (const Index* index : {&b, &l, &r})
        for (const auto& [key, record] : *index)
            keys.insert(key);
    Value::array_t out;
    for (const std::string& key : keys)
        if (auto record = merge_record(collection, key, find(b, key), find(l, key), find(r, key), conflicts))
            out.push_back(std::move(*record));
    return out;
}

// The map holds views and pointers into the list, which must not change while the map is in use.
// Of two records with one id, the first is kept.
template <class Record>
std::unordered_map<std::string_view, const Record*> by_id(const records_ns::List<Record>& list) {
    std::unordered_map<std::string_view, const Record*> out;
    out.reserve(list.size());
    for (const Record& record : list)
        out.emplace(record.id.view(), &record);
    return out;
}

// Whether two hosts are the same in their JSON form.
bool same_host(const records_ns::Host& a, const records_ns::Host& b) {
    Value x = records_ns::serialize(a);
    Value y = records_ns::serialize(b);
    const bool equal = json::equal(x, y);
    json::wipe(x);
    json::wipe(y);
    return equal;
}

// A host comes back with the version it had here when nothing changed, one more when it did.
std::uint64_t next_version(const records_ns::Host& incoming, const records_ns::Host& here) {
    // Shared hosts carry version 0, so this copy is set to 0 to compare content alone. With
    // version 7 here, an unchanged host keeps 7 and an edited one gets 8; at the largest 64-bit
    // value an edit throws rather than wrapping to 0.
    records_ns::Host unversioned = here.clone();
    unversioned.version = 0;
    if (same_host(unversioned, incoming))
        return here.version;
    if (here.version == std::numeric_limits<std::uint64_t>::max())
        throw Error("Host version exhausted");
    return here.version + 1;
}

// A reference that this device removed from the shared copy (its identity stays here) comes back.
void restore_reference(std::optional<records_ns::Text>& incoming, const std::optional<records_ns::Text>& here,
                       const std::unordered_set<std::string_view>& device_only) {
    // Only a gap is filled, and only with an identity kept on this device. A reference the other
    // side set wins, and a removed reference to a shared identity stays removed.
    if (!incoming && here && device_only.contains(here->view()))
        incoming = *here;
}

} // namespace

// Trust records are keyed by content: the digest of a JSON array of address, port and algorithm,
// such as ["example.com",22,"ssh-ed25519"]. A missing field becomes null, which keeps the others
// in their places. Records that agree on these three count as the same record, whatever else they
// hold.
std::string trust_key(const Value& trust) {
    std::string text;
    json::Writer out(text);
    out.begin_array();
    for (std::string_view field : {"address", "port", "algorithm"}) {
        if (const Value* value = member(trust, field))
            out.value(*value);
        else
            out.null();
    }
    out.end_array();
    return sync_protocol::digest(text);
}

// Works on a clone, so the caller's vault keeps its versions, references and device-only
// identities. Identities are filtered first, because clearing references needs the finished set of
// kept ids.
Value project(const VaultData& data) {
    data.validate();
    VaultData copy = data.clone();
    copy.sync_state.wipe();
    copy.ai_state.wipe();
    copy.agent_history.wipe();
    copy.editor_drafts.wipe();

    records_ns::List<records_ns::Identity> shared;
    // Owns its strings because the identities are moved while it is being filled; views into them
    // could dangle.
    std::unordered_set<std::string> kept;
    for (auto& identity : copy.identities)
        if (identity.sync_secret) {
            kept.emplace(identity.id.view());
            shared.push_back(std::move(identity));
        }
    copy.identities = std::move(shared);

    // A host or group pointing at an identity left out of the document would name a record other
    // devices do not have. apply puts such references back on this device.
    auto kept_reference = [&](std::optional<records_ns::Text>& identity_id) {
        if (identity_id && !kept.contains(std::string(identity_id->view())))
            identity_id.reset();
    };
    for (auto& host : copy.hosts) {
        // Versions are counted on each device, and validate refuses a shared host with any value
        // but 0.
        host.version = 0;
        kept_reference(host.identity_id);
    }
    for (auto& group : copy.groups)
        kept_reference(group.identity_id);

    Value document = records_ns::serialize(copy);
    if (!document.is_object())
        throw Error("Invalid projection");
    try {
        for (std::string_view name : kCollections)
            order_collection(document, name);
    } catch (...) {
        json::wipe(document);
        throw;
    }
    return document;
}

// Layouts may be missing and count as empty; another missing collection is an error. A repeated
// key throws, because keeping one of the two records would drop the other without notice.
Index records(const Value& document, std::string_view collection) {
    if (!document.is_object())
        throw Error("Invalid sync collection");
    const Value* items = member(document, collection);
    if (items == nullptr && collection == "layouts")
        return {};
    if (items == nullptr || !items->is_array())
        throw Error("Invalid sync collection");
    if (items->size() > kMaxRecords)
        throw Error("Sync record bound exceeded");
    const bool trusts = collection == "trusts";
    Index index;
    for (const Value& record : items->get_ref<const Value::array_t&>()) {
        std::string key;
        if (trusts) {
            key = trust_key(record);
        } else {
            const Value* id = member(record, "id");
            if (id == nullptr || !id->is_string())
                throw Error("Record id missing");
            key = id->get_ref<const std::string&>();
        }
        if (!index.emplace(std::move(key), &record).second)
            throw Error("Duplicate sync record");
    }
    return index;
}

void validate(const Value& document) {
    constexpr std::array<std::string_view, 6> kRequired = {"schema",     "hosts",  "groups",
                                                           "identities", "trusts", "snippets"};
    if (!document.is_object())
        throw Error("Invalid sync document fields");
    // The size and the presence check together rule out unknown fields: six required fields and
    // one stray make 7 where 6 is expected. With layouts present, exactly 7 are allowed.
    const std::size_t expected = member(document, "layouts") ? 7 : 6;
    if (document.size() != expected ||
        !std::all_of(kRequired.begin(), kRequired.end(), [&](auto key) { return member(document, key); }))
        throw Error("Invalid sync document fields");

    VaultData data = read_vault(document);
    data.validate();
    const bool device_only = std::any_of(data.identities.begin(), data.identities.end(),
                                         [](const auto& identity) { return !identity.sync_secret; });
    const bool versioned =
        std::any_of(data.hosts.begin(), data.hosts.end(), [](const auto& host) { return host.version != 0; });
    if (device_only || versioned)
        throw Error("Invalid shared records");
}

Merged merge(const Value& base, const Value& local, const Value& remote) {
    validate(base);
    validate(local);
    validate(remote);

    Merged result;
    result.document = Value::object();
    result.document["schema"] = std::uint64_t{records_ns::kSchema};
    try {
        for (std::string_view name : kCollections)
            result.document[std::string(name)] =
                merge_collection(name, base, local, remote, result.conflicts);
    } catch (...) {
        json::wipe(result.document);
        throw;
    }

    // Records merged one by one may no longer hold together (a host naming a group the other side removed,
    // a group cycle, a collection over its limit): then nothing is mixed and the user picks a whole side.
    try {
        // The local copy passed validation above, so it can stand in whole. Conflicts found so far
        // are replaced by a single workspace one, for which choose swaps the entire document.
        validate(result.document);
    } catch (const Error&) {
        json::wipe(result.document);
        result.document = local;
        result.conflicts = {Conflict{
            std::string(kWorkspace), std::string(kRelationships), {std::string(kCrossRecord)}, false}};
    }
    return result;
}

// Records are edited in copies and merged changes only at the final exchange, so an error before
// it leaves merged as it was. The result is not checked here as a whole; apply validates it.
void choose(Value& merged, const Value& branch, const Conflict& conflict) {
    if (conflict.collection != kWorkspace && !is_collection(conflict.collection))
        throw Error("Invalid conflict collection");
    if (conflict.collection == kWorkspace) {
        validate(branch);
        Value previous = std::exchange(merged, branch);
        json::wipe(previous);
        return;
    }

    const Index in_merged = records(merged, conflict.collection);
    const Index in_branch = records(branch, conflict.collection);
    std::map<std::string, Value> items;
    for (const auto& [key, record] : in_merged)
        items.emplace(key, *record);
    auto wipe_items = [&] {
        for (auto& [key, record] : items)
            json::wipe(record);
    };

    const Value* chosen = find(in_branch, conflict.id);
    if (!conflict.deletion) {
        auto target = items.find(conflict.id);
        if (target == items.end() || !target->second.is_object()) {
            wipe_items();
            throw Error("Conflicted record missing");
        }
        if (chosen == nullptr || !chosen->is_object()) {
            wipe_items();
            throw Error("Conflict branch missing");
        }
        // A field the chosen side lacks is erased, not left alone: picking a branch that removed a
        // field must remove it here too.
        for (const std::string& field : conflict.fields) {
            if (const Value* value = member(*chosen, field))
                target->second[field] = *value;
            else
                target->second.erase(field);
        }
    } else if (chosen != nullptr) {
        // The branch's whole record is put in, or its absence carried over: choosing a remote edit
        // over a local deletion brings the record back, and choosing the deletion removes it.
        items.insert_or_assign(conflict.id, *chosen);
    } else if (auto gone = items.find(conflict.id); gone != items.end()) {
        json::wipe(gone->second);
        items.erase(gone);
    }

    Value::array_t ordered;
    ordered.reserve(items.size());
    for (auto& [key, record] : items)
        ordered.push_back(std::move(record));
    // in_merged points into the array replaced here, so it must not be used past this line.
    Value previous = std::exchange(merged[conflict.collection], Value(std::move(ordered)));
    json::wipe(previous);
}

VaultData apply(const VaultData& current, const Value& document) {
    validate(document);
    VaultData next = read_vault(document);
    next.sync_state = current.sync_state;
    next.ai_state = current.ai_state;
    next.agent_history = current.agent_history;
    next.editor_drafts = current.editor_drafts;

    std::unordered_set<std::string_view> device_only;
    const auto shared_ids = by_id(next.identities);
    for (const auto& identity : current.identities) {
        if (identity.sync_secret)
            continue;
        // An id that is device-only here and shared in the document would give the vault two
        // identities under one id, so the whole apply stops.
        if (shared_ids.contains(identity.id.view()))
            throw Error("Remote credential conflicts with a device-only credential");
        device_only.insert(identity.id.view());
    }
    // Added only after the last lookup in shared_ids, whose views and pointers may not survive the
    // list growing.
    for (const auto& identity : current.identities)
        if (!identity.sync_secret)
            next.identities.push_back(identity);

    const auto hosts_here = by_id(current.hosts);
    for (auto& host : next.hosts) {
        auto here = hosts_here.find(host.id.view());
        if (here == hosts_here.end()) {
            host.version = 1;
            continue;
        }
        // Restoring comes before the version check. Otherwise a host whose device-only reference
        // was stripped by project would look edited and gain a version on each apply.
        restore_reference(host.identity_id, here->second->identity_id, device_only);
        host.version = next_version(host, *here->second);
    }
    const auto groups_here = by_id(current.groups);
    for (auto& group : next.groups)
        if (auto here = groups_here.find(group.id.view()); here != groups_here.end())
            restore_reference(group.identity_id, here->second->identity_id, device_only);

    // Checks the combined result, since validate above saw the document without the device-only
    // identities and restored references.
    next.validate();
    return next;
}

// The collection name is taken as read; choose rejects an unknown one.
Conflict Conflict::from_json(const Value& value) {
    json::ObjectReader in(value, "Conflict", {"collection", "id", "fields", "deletion"});
    Conflict conflict;
    conflict.collection = in.string("collection");
    conflict.id = in.string("id");
    for (const Value& field : json::read_array(in.required("fields")))
        conflict.fields.push_back(json::read_string(field));
    conflict.deletion = in.boolean("deletion");
    return conflict;
}

} // namespace tolvane::sync_client::merge
