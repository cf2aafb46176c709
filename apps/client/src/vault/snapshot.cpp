/*
 * Copies an open vault's records into the snapshot the page reads and writes that snapshot as
 * JSON. Hosts, groups, snippets and layouts are taken over whole, while identities are cut down to
 * four fields. One field list, SnapshotSchema, feeds both the JSON text and the record description
 * handed out by page_record, so a field added there reaches both.
 */
#include "tolvane/app/vault/snapshot.hpp"

#include "tolvane/common/json_fields.hpp"

namespace tolvane::app {

namespace records = vault::records;

Snapshot Snapshot::of(const records::VaultData& data, std::uint64_t revision) {
    Snapshot snapshot;
    snapshot.hosts = data.hosts;
    snapshot.groups = data.groups;
    snapshot.identities.reserve(data.identities.size());
    // Anything else an identity record holds stays out of the snapshot unless it is added here, to
    // IdentityInfo and to the schema. The braces fill IdentityInfo by position, so their order
    // matters.
    for (const auto& identity : data.identities)
        snapshot.identities.push_back({identity.id, identity.name, identity.kind, identity.sync_secret});
    snapshot.snippets = data.snippets;
    snapshot.layouts = data.layouts;
    snapshot.revision = revision;
    return snapshot;
}

namespace {

// The open vault as the page reads it; its records are the vault's, written from the vault's own lists.
struct SnapshotSchema {
    static constexpr auto shape(std::type_identity<IdentityInfo>) {
        using json::Field;
        return json::shape("struct IdentityInfo", Field{"id", &IdentityInfo::id},
                           Field{"name", &IdentityInfo::name},
                           Field{"kind", &IdentityInfo::kind}.as_page_type(R"("password" | "privateKey")"),
                           Field{"syncSecret", &IdentityInfo::sync_secret});
    }
    static constexpr auto shape(std::type_identity<Snapshot>) {
        using json::Field;
        return json::shape("struct Snapshot", Field{"hosts", &Snapshot::hosts},
                           Field{"groups", &Snapshot::groups}, Field{"identities", &Snapshot::identities},
                           Field{"snippets", &Snapshot::snippets}, Field{"layouts", &Snapshot::layouts},
                           Field{"revision", &Snapshot::revision});
    }
};

} // namespace

void write(json::BasicWriter<SecretString>& out, const Snapshot& snapshot) {
    json::write_record<SnapshotSchema>(out, snapshot);
}

json::PageRecord page_record(std::type_identity<Snapshot>) {
    return json::PageRecord::of<SnapshotSchema, Snapshot>();
}

// The writer appends straight into the SecretString, so this function builds no plain string on
// the way.
SecretString to_json(const Snapshot& snapshot) {
    SecretString out;
    json::BasicWriter<SecretString> writer(out);
    write(writer, snapshot);
    return out;
}

} // namespace tolvane::app
