#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/vault/records.hpp"

#include <cstdint>
#include <type_traits>

namespace tolvane::app {

// An identity as the interface sees it: never its secret or key passphrase.
struct IdentityInfo {
    vault::records::Text id;
    vault::records::Text name;
    vault::records::Text kind;
    bool sync_secret = false;

    bool operator==(const IdentityInfo&) const = default;
};

// The open vault as the interface sees it: hosts, groups, identities without secrets, library items,
// layouts and the vault revision. Never trusted host keys or any device-local text.
struct Snapshot {
    vault::records::List<vault::records::Host> hosts;
    vault::records::List<vault::records::Group> groups;
    vault::records::List<IdentityInfo> identities;
    vault::records::List<vault::records::Snippet> snippets;
    vault::records::List<vault::records::WorkspaceTemplate> layouts;
    std::uint64_t revision = 0;

    static Snapshot of(const vault::records::VaultData& data, std::uint64_t revision);
};

// The compact JSON of a snapshot, keys "hosts", "groups", "identities", "snippets", "layouts", "revision",
// from its field list; the page knows it as "Snapshot".
void write(json::BasicWriter<SecretString>& out, const Snapshot& snapshot);
SecretString to_json(const Snapshot& snapshot);
json::PageRecord page_record(std::type_identity<Snapshot>);

} // namespace tolvane::app
