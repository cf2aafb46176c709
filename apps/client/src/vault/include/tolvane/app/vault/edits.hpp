#pragma once

#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/vault/records.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

// The changes the vault edit commands apply to the copy of the document inside Bridge's edit frame. Each
// throws its refusal; the frame then drops the copy, so a refused edit changes nothing.
namespace tolvane::app::edits {

// Stores `host` under its version; a credential becomes a new identity named after the host's label and
// linked to it; a sharing choice sets the share flag of the host's own identity. The identity the stored
// host named before is removed once no host and no group names it any more.
void save_host(vault::records::VaultData& data, vault::records::Host host,
               std::optional<Credential> credential, std::optional<CredentialSharing> sharing);

// Removes the host quoting its current version, and its identity when nothing else names it.
void delete_host(vault::records::VaultData& data, std::string_view id, std::uint64_t version);

void save_group(vault::records::VaultData& data, vault::records::Group group);

// Host and group saves without the user's click or key press in the page (Context::user_activation) may not
// send a saved password or key to a server a page script names: no identity the vault held before the edit
// may reach an address and port through a host that it did not reach before (a new host naming one, an
// address or port change of a host that keeps one, an identity newly named by a host or its groups).
inline constexpr std::string_view kIdentityEndpointNeedsUser =
    "Giving a saved identity a new server address needs a click or key press in the app";

// Which addresses and ports each identity reaches through the hosts, and which identities exist.
struct IdentityReach {
    std::set<std::tuple<std::string, std::string, std::uint16_t>> reached; // identity, address, port
    std::set<std::string> identities;
};
IdentityReach identity_reach(const vault::records::VaultData& data);

// Throws kIdentityEndpointNeedsUser when `after` pairs an identity of `before` with an endpoint anew.
void refuse_new_identity_reach(const IdentityReach& before, const vault::records::VaultData& after);

// An empty id gets a fresh one; a known id is replaced in place; anything else is appended.
void save_snippet(vault::records::VaultData& data, vault::records::Snippet snippet);
void delete_snippet(vault::records::VaultData& data, std::string_view id);

// An empty id gets a fresh one and is appended; a known id is replaced in place; an unknown one is refused.
void save_layout(vault::records::VaultData& data, vault::records::WorkspaceTemplate layout);
void delete_layout(vault::records::VaultData& data, std::string_view id);

} // namespace tolvane::app::edits
