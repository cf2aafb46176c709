#include "tolvane/app/vault/snapshot.hpp"

namespace tolvane::app {

namespace records = vault::records;

Snapshot Snapshot::of(const records::VaultData& data, std::uint64_t revision) {
    Snapshot snapshot;
    snapshot.hosts = data.hosts;
    snapshot.groups = data.groups;
    snapshot.identities.reserve(data.identities.size());
    for (const auto& identity : data.identities)
        snapshot.identities.push_back({identity.id, identity.name, identity.kind, identity.sync_secret});
    snapshot.snippets = data.snippets;
    snapshot.layouts = data.layouts;
    snapshot.revision = revision;
    return snapshot;
}

void write(json::BasicWriter<SecretString>& out, const Snapshot& snapshot) {
    auto list = [&out](std::string_view key, const auto& items) {
        out.key(key).begin_array();
        for (const auto& item : items)
            records::write(out, item);
        out.end_array();
    };
    out.begin_object();
    list("hosts", snapshot.hosts);
    list("groups", snapshot.groups);
    out.key("identities").begin_array();
    for (const auto& identity : snapshot.identities) {
        out.begin_object()
            .key("id")
            .string(identity.id.view())
            .key("name")
            .string(identity.name.view())
            .key("kind")
            .string(identity.kind.view())
            .key("syncSecret")
            .boolean(identity.sync_secret)
            .end_object();
    }
    out.end_array();
    list("snippets", snapshot.snippets);
    list("layouts", snapshot.layouts);
    out.key("revision").unsigned_int(snapshot.revision);
    out.end_object();
}

SecretString to_json(const Snapshot& snapshot) {
    SecretString out;
    json::BasicWriter<SecretString> writer(out);
    write(writer, snapshot);
    return out;
}

} // namespace tolvane::app
