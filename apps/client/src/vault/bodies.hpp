/*
 * Declares the coroutines that answer the page's vault commands. Each takes the Context first and
 * then the command's own arguments by value, so the coroutine owns them past its first suspension.
 * Edits of hosts, groups, snippets and layouts, and the host import, reply with a Snapshot, while
 * the draft changes reply with nothing.
 */
#pragma once

// The command bodies of the vault area that the table wires up; each returns its reply or throws
// tolvane::Error.

#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/editor_drafts.hpp"
#include "tolvane/app/vault/imports.hpp"
#include "tolvane/app/vault/snapshot.hpp"
#include "tolvane/vault/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::app::bodies {

// The snapshot and backups
Awaitable<Snapshot> vault_snapshot(const Context& context);
Awaitable<std::string> vault_backup(const Context& context);

// Recovery key files (recovery_export.cpp)
Awaitable<std::optional<std::string>> vault_save_recovery_key(const Context& context, SecretString key);

// Hosts and groups
Awaitable<Snapshot> vault_save_host(const Context& context, vault::records::Host host,
                                    std::optional<Credential> credential,
                                    std::optional<CredentialSharing> share_credential);
// Bridge::delete_host hands a version to the edit together with the id, unlike the layout calls
// below, which name a revision.
Awaitable<Snapshot> vault_delete_host(const Context& context, std::string id, std::uint64_t version);
Awaitable<Snapshot> vault_save_group(const Context& context, vault::records::Group group);

// Library and layouts
Awaitable<Snapshot> vault_save_snippet(const Context& context, vault::records::Snippet snippet);
Awaitable<Snapshot> vault_delete_snippet(const Context& context, std::string id);
// Bridge::save_layout gives its revision to mutate_at as the expected one, and
// Bridge::delete_layout does the same; a snippet save has no such argument.
Awaitable<Snapshot> vault_save_layout(const Context& context, vault::records::WorkspaceTemplate layout,
                                      std::uint64_t revision);
Awaitable<Snapshot> vault_delete_layout(const Context& context, std::string id, std::uint64_t revision);

// Editor recovery drafts (editor_drafts.cpp)
Awaitable<editor_drafts::DraftSnapshot> editor_drafts_list(const Context& context);
Awaitable<void> editor_drafts_replace(const Context& context, editor_drafts::Drafts drafts);
Awaitable<void> editor_draft_put(const Context& context, editor_drafts::Draft draft);
Awaitable<void> editor_draft_remove(const Context& context, std::string key);

// Host import and export (imports.cpp)
Awaitable<SecretString> vault_export_hosts(const Context& context);
Awaitable<imports::Preview> vault_preview_import(const Context& context, std::string source,
                                                 std::string format);
// Takes source and format anew instead of a handle to the preview, along with the numbers selected
// and a revision.
Awaitable<Snapshot> vault_import_hosts(const Context& context, std::string source, std::string format,
                                       std::vector<std::uint64_t> selected, std::uint64_t revision);

} // namespace tolvane::app::bodies
