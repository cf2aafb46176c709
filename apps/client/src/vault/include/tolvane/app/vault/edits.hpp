#pragma once

#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/vault/records.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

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

// An empty id gets a fresh one; a known id is replaced in place; anything else is appended.
void save_snippet(vault::records::VaultData& data, vault::records::Snippet snippet);
void delete_snippet(vault::records::VaultData& data, std::string_view id);

// An empty id gets a fresh one and is appended; a known id is replaced in place; an unknown one is refused.
void save_layout(vault::records::VaultData& data, vault::records::WorkspaceTemplate layout);
void delete_layout(vault::records::VaultData& data, std::string_view id);

} // namespace tolvane::app::edits
