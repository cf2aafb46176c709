#pragma once

// The command bodies the table wires up; each returns its reply or throws tolvane::Error.

#include "tolvane/app/ai/ai.hpp"
#include "tolvane/app/commands.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/sync/sync.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/editor_drafts.hpp"
#include "tolvane/app/workspace/preferences.hpp"
#include "tolvane/vault/records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tolvane::app::bodies {

// Application shell
Awaitable<Outcome> startup_status(const Context& context);
Awaitable<Outcome> workspace_activity(const Context& context);
Outcome workspace_preferences(const Context& context);
Awaitable<Outcome> workspace_save_preferences(const Context& context, Preferences preferences);

// Application shell: exit and release information (app_commands.cpp)
Outcome app_exit(const Context& context);
Outcome app_release_info(const Context& context);
Outcome app_open_release_link(const Context& context, std::string kind);
Awaitable<Outcome> app_check_update(const Context& context);
Awaitable<Outcome> app_download_update(const Context& context);
Awaitable<Outcome> app_install_update(const Context& context);

// Vault lifecycle
Awaitable<Outcome> vault_snapshot(const Context& context);
Awaitable<Outcome> vault_create(const Context& context, SecretString password);
Awaitable<Outcome> vault_unlock(const Context& context, SecretString secret, bool recovery);
Awaitable<Outcome> vault_restore(const Context& context, std::string backup, SecretString secret,
                                 bool recovery);
Awaitable<Outcome> vault_archive_locked(const Context& context, bool confirmed);
Awaitable<Outcome> vault_backup(const Context& context);
Awaitable<Outcome> vault_lock(const Context& context);

// Recovery key files (recovery_export.cpp, recovery_import.cpp)
Awaitable<Outcome> vault_save_recovery_key(const Context& context, SecretString key);
Awaitable<Outcome> vault_use_recovery_file(const Context& context, std::optional<std::string> backup);

// Hosts and groups
Awaitable<Outcome> vault_save_host(const Context& context, vault::records::Host host,
                                   std::optional<Credential> credential,
                                   std::optional<CredentialSharing> share_credential);
Awaitable<Outcome> vault_delete_host(const Context& context, std::string id, std::uint64_t version);
Awaitable<Outcome> vault_save_group(const Context& context, vault::records::Group group);

// Library and layouts
Awaitable<Outcome> vault_save_snippet(const Context& context, vault::records::Snippet snippet);
Awaitable<Outcome> vault_delete_snippet(const Context& context, std::string id);
Awaitable<Outcome> vault_save_layout(const Context& context, vault::records::WorkspaceTemplate layout,
                                     std::uint64_t revision);
Awaitable<Outcome> vault_delete_layout(const Context& context, std::string id, std::uint64_t revision);

// Editor recovery drafts (editor_drafts.cpp)
Awaitable<Outcome> editor_drafts_list(const Context& context);
Awaitable<Outcome> editor_drafts_replace(const Context& context, editor_drafts::Drafts drafts);
Awaitable<Outcome> editor_draft_put(const Context& context, editor_drafts::Draft draft);
Awaitable<Outcome> editor_draft_remove(const Context& context, std::string key);

// Host import and export (imports.cpp)
Awaitable<Outcome> vault_export_hosts(const Context& context);
Awaitable<Outcome> vault_preview_import(const Context& context, std::string source, std::string format);
Awaitable<Outcome> vault_import_hosts(const Context& context, std::string source, std::string format,
                                      std::vector<std::uint64_t> selected, std::uint64_t revision);

// Sessions and terminals (connections/session_commands.cpp)
Awaitable<Outcome> session_start(const Context& context, std::string host_id,
                                 std::optional<Credential> credential);
Awaitable<Outcome> session_quick_start(const Context& context, QuickTarget target,
                                       std::optional<std::string> identity_id,
                                       std::optional<Credential> credential);
Awaitable<Outcome> session_views(const Context& context);
Awaitable<Outcome> session_close(const Context& context, std::string id);
Awaitable<Outcome> session_decide(const Context& context, std::string id, std::string fingerprint, bool allow,
                                  bool remember, bool replace);
Awaitable<Outcome> session_events(const Context& context, std::string id,
                                  std::optional<std::uint32_t> drawing_rate);
Awaitable<Outcome> session_input(const Context& context, std::string id, std::vector<unsigned char> bytes);
Awaitable<Outcome> session_resize(const Context& context, std::string id, std::uint32_t columns,
                                  std::uint32_t rows);
Awaitable<Outcome> session_directory(const Context& context, std::string id);
// Tunnels (connections/tunnel_commands.cpp)
Awaitable<Outcome> tunnel_open(const Context& context, std::string id, std::uint16_t local_port,
                               std::string remote_address, std::uint16_t remote_port);
Awaitable<Outcome> tunnel_open_socks(const Context& context, std::string id, std::uint16_t local_port);
Awaitable<Outcome> tunnel_open_remote(const Context& context, std::string id, std::string bind_address,
                                      std::uint16_t bind_port, std::string device_address,
                                      std::uint16_t device_port, bool allow_exposure);
Awaitable<Outcome> tunnel_list(const Context& context, std::string id);
Awaitable<Outcome> tunnel_close(const Context& context, std::string id, std::string tunnel_id);
// Remote files (files/file_commands.cpp)
Awaitable<Outcome> file_list(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_realpath(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_read_text(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_save_text(const Context& context, std::string id, std::string path, std::string text,
                                  std::string revision);
Awaitable<Outcome> file_save_text_admin(const Context& context, std::string id, std::string path,
                                        std::string text, std::string revision,
                                        std::optional<SecretString> password);
Awaitable<Outcome> file_create(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_mkdir(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_rename(const Context& context, std::string id, std::string from, std::string to);
Awaitable<Outcome> file_remove(const Context& context, std::string id, std::string path, bool directory);
Awaitable<Outcome> file_duplicate(const Context& context, std::string id, std::string from, std::string to);
Awaitable<Outcome> file_download(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_upload(const Context& context, std::string id, std::string path,
                               std::vector<unsigned char> bytes);
Awaitable<Outcome> file_download_save(const Context& context, std::string id, std::string path);
Awaitable<Outcome> file_upload_pick(const Context& context, std::string id, std::string directory);
// Sync (sync/sync_commands.cpp)
Awaitable<Outcome> sync_status(const Context& context);
Awaitable<Outcome> sync_configure(const Context& context, sync::Configuration configuration);
Awaitable<Outcome> sync_action(const Context& context, sync::Action action);
Awaitable<Outcome> sync_pending(const Context& context);
// AI assistant (ai/ai_commands.cpp)
Awaitable<Outcome> ai_settings(const Context& context);
Awaitable<Outcome> ai_configure(const Context& context, ai::ConfigInput config);
Awaitable<Outcome> ai_clear(const Context& context);
Awaitable<Outcome> ai_ask(const Context& context, ai::Ask input);
Awaitable<Outcome> ai_cancel(const Context& context);

} // namespace tolvane::app::bodies
