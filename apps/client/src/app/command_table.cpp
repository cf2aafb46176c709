/*
 * Lists the commands the application answers and finds them by name. Each row ties a name to the
 * parts of the context it needs, the arguments it reads from JSON and the body that does the work.
 * Application::route asks find_command for the row; Application then checks the needed state and
 * runs the body, at once or as a coroutine, depending on how the row was made. The table is built
 * on first use and not changed afterwards, so a pointer to a row stays good while a command is
 * running.
 */
#include "tolvane/app/command_table.hpp"

#include "agents/agent_commands.hpp"
#include "ai/bodies.hpp"
#include "bodies.hpp"
#include "connections/bodies.hpp"
#include "files/bodies.hpp"
#include "sync/bodies.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/app/agents/result_export.hpp"
#include "tolvane/app/ai/settings.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/connections/tunnels.hpp"
#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/files/file_transfers.hpp"
#include "tolvane/app/sync/sync.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/editor_drafts.hpp"
#include "tolvane/app/vault/imports.hpp"
#include "tolvane/app/vault/snapshot.hpp"
#include "tolvane/app/workspace/preferences.hpp"
#include "tolvane/app/workspace/release.hpp"
#include "tolvane/app/workspace/updates.hpp"
#include "tolvane/connection_core/files/listing.hpp"
#include "tolvane/connection_core/files/text_file.hpp"
#include "tolvane/connection_core/session/terminal.hpp"
#include "tolvane/sync_protocol/enrollment.hpp"
#include "vault/bodies.hpp"
#include "workspace/bodies.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <tuple>
#include <vector>

namespace tolvane::app {

namespace arguments {
// The vault's records, read by the vault library's functions from their field lists.
template <> struct Reader<vault::records::Host> {
    // Lets a row name a vault record as an argument type, such as the "host" of vault_save_host.
    // The reading is left to the vault library, so the record's fields are not listed a second
    // time here. These specializations have to stand before build_table: C++ requires a
    // specialization to be declared before the first use that would otherwise instantiate the
    // general template.
    static vault::records::Host read(const json::Value& v) { return vault::records::read_host(v); }
};
template <> struct Reader<vault::records::Group> {
    // Serves the "group" argument of vault_save_group. Whatever read_group throws for a malformed
    // record comes up through the command's run, where Application turns it into an error outcome,
    // so nothing needs to be caught here.
    static vault::records::Group read(const json::Value& v) { return vault::records::read_group(v); }
};
template <> struct Reader<vault::records::Snippet> {
    // Needed for saving alone: vault_save_snippet takes the whole record, while
    // vault_delete_snippet names its snippet by a plain text "id" and does not pass through this
    // reader.
    static vault::records::Snippet read(const json::Value& v) { return vault::records::read_snippet(v); }
};
template <> struct Reader<vault::records::WorkspaceTemplate> {
    // The record is called a workspace template in the vault but a layout in the commands: this
    // reader serves the "layout" argument of vault_save_layout. Searching for one of the two words
    // alone will miss half of the code concerned.
    static vault::records::WorkspaceTemplate read(const json::Value& v) {
        return vault::records::read_workspace_template(v);
    }
};
} // namespace arguments

namespace {

using arguments::Optional;
using arguments::Required;
using commands::args;
using enum State;
using Host = vault::records::Host;
using Group = vault::records::Group;
using Snippet = vault::records::Snippet;
using WorkspaceTemplate = vault::records::WorkspaceTemplate;
using Text = std::string;
using Secret = SecretString;
using U64 = std::uint64_t;
using U32 = std::uint32_t;
using Port = std::uint16_t;
using Bytes = std::vector<unsigned char>;

// A row reads as name, needed state, arguments, body. The text in each argument is its JSON key,
// and the values reach the body by position after the Context, as "kind" reaches
// app_open_release_link. C++ cannot compare the keys with the body's parameter names, so the order
// here must match the body's declaration. Where neighbours share a type, as "from" and "to" do in
// file_rename, a swap would still compile and exchange the two values.
std::vector<Command> build_table() {
    // The state in braces is what check_state tests before the body runs, so a row should name the
    // parts its body reaches for: app_exit looks at the bridge for unsaved editor text and at the
    // application handle to leave, and lists both. Rows made with commands::sync run to their end
    // on the caller's thread and hold it meanwhile, so they suit short work; those made with
    // commands::async run on the run time. The two rows inside on_page_as, session_events and
    // session_input, carry terminal traffic and have a form of their own on the page.
    return {
        // Vault session and workspace state
        commands::async("vault_snapshot", {Bridge}, args(), bodies::vault_snapshot),
        commands::async("vault_create", {Bridge, Lifecycle, Connections}, args(Required<Secret>{"password"}),
                        bodies::vault_create),
        commands::async("vault_unlock", {Bridge, Lifecycle},
                        args(Required<Secret>{"secret"}, Required<bool>{"recovery"}), bodies::vault_unlock),
        commands::async(
            "vault_restore", {Bridge, Lifecycle, Connections},
            args(Required<Text>{"backup"}, Required<Secret>{"secret"}, Required<bool>{"recovery"}),
            bodies::vault_restore),
        commands::async("vault_archive_locked", {Bridge, Lifecycle, Connections},
                        args(Required<bool>{"confirmed"}), bodies::vault_archive_locked),
        commands::async("vault_lock", {Lifecycle}, args(), bodies::vault_lock),
        commands::async("vault_backup", {Bridge}, args(), bodies::vault_backup),
        commands::async("vault_save_recovery_key", {App, Bridge}, args(Required<Secret>{"key"}),
                        bodies::vault_save_recovery_key),
        commands::async("vault_use_recovery_file", {App, Bridge, Lifecycle, Connections},
                        args(Optional<Text>{"backup"}), bodies::vault_use_recovery_file),
        commands::async("vault_save_host", {Bridge},
                        args(Required<Host>{"host"}, Optional<Credential>{"credential"},
                             Optional<CredentialSharing>{"shareCredential"}),
                        bodies::vault_save_host),
        commands::async("vault_delete_host", {Bridge}, args(Required<Text>{"id"}, Required<U64>{"version"}),
                        bodies::vault_delete_host),
        commands::async("vault_save_group", {Bridge}, args(Required<Group>{"group"}),
                        bodies::vault_save_group),
        commands::async("vault_save_snippet", {Bridge}, args(Required<Snippet>{"snippet"}),
                        bodies::vault_save_snippet),
        commands::async("vault_delete_snippet", {Bridge}, args(Required<Text>{"id"}),
                        bodies::vault_delete_snippet),
        commands::async("vault_save_layout", {Bridge},
                        args(Required<WorkspaceTemplate>{"layout"}, Required<U64>{"revision"}),
                        bodies::vault_save_layout),
        commands::async("vault_delete_layout", {Bridge},
                        args(Required<Text>{"id"}, Required<U64>{"revision"}), bodies::vault_delete_layout),
        commands::async("editor_drafts_list", {Bridge}, args(), bodies::editor_drafts_list),
        commands::async("editor_drafts_replace", {Bridge}, args(Required<editor_drafts::Drafts>{"drafts"}),
                        bodies::editor_drafts_replace),
        commands::async("editor_draft_put", {Bridge}, args(Required<editor_drafts::Draft>{"draft"}),
                        bodies::editor_draft_put),
        commands::async("editor_draft_remove", {Bridge}, args(Required<Text>{"key"}),
                        bodies::editor_draft_remove),
        commands::async("vault_export_hosts", {Bridge}, args(), bodies::vault_export_hosts),
        commands::async("vault_preview_import", {Bridge},
                        args(Required<Text>{"source"}, Required<Text>{"format"}),
                        bodies::vault_preview_import),
        commands::async("vault_import_hosts", {Bridge},
                        args(Required<Text>{"source"}, Required<Text>{"format"},
                             Required<std::vector<U64>>{"selected"}, Required<U64>{"revision"}),
                        bodies::vault_import_hosts),

        // SSH sessions and terminals
        commands::async("session_start", {Connections},
                        args(Required<Text>{"hostId"}, Optional<Credential>{"credential"}),
                        bodies::session_start),
        commands::async("session_quick_start", {Connections},
                        args(Required<QuickTarget>{"target"}, Optional<Text>{"identityId"},
                             Optional<Credential>{"credential"}),
                        bodies::session_quick_start),
        commands::async("session_views", {Bridge, Connections}, args(), bodies::session_views),
        commands::async("session_close", {Connections}, args(Required<Text>{"id"}), bodies::session_close),
        commands::async("session_decide", {Connections},
                        args(Required<Text>{"id"}, Required<Text>{"fingerprint"}, Required<bool>{"allow"},
                             Required<bool>{"remember"}, Required<bool>{"replace"}),
                        bodies::session_decide),
        commands::on_page_as(PageForm::terminal_output,
                             commands::async("session_events", {Connections},
                                             args(Required<Text>{"id"}, Optional<U32>{"drawRate"}),
                                             bodies::session_events)),
        commands::on_page_as(
            PageForm::terminal_input,
            commands::async("session_input", {Connections},
                            args(Required<Text>{"id"}, Required<Bytes, arguments::PageBytes>{"bytes"}),
                            bodies::session_input)),
        commands::async("session_resize", {Connections},
                        args(Required<Text>{"id"}, Required<U32>{"columns"}, Required<U32>{"rows"}),
                        bodies::session_resize),
        commands::async("session_directory", {Connections}, args(Required<Text>{"id"}),
                        bodies::session_directory),
        // Tunnels
        commands::async("tunnel_open", {Connections},
                        args(Required<Text>{"id"}, Required<Port>{"localPort"},
                             Required<Text>{"remoteAddress"}, Required<Port>{"remotePort"}),
                        bodies::tunnel_open),
        commands::async("tunnel_open_socks", {Connections},
                        args(Required<Text>{"id"}, Required<Port>{"localPort"}), bodies::tunnel_open_socks),
        commands::async("tunnel_open_remote", {Connections},
                        args(Required<Text>{"id"}, Required<Text>{"bindAddress"}, Required<Port>{"bindPort"},
                             Required<Text>{"deviceAddress"}, Required<Port>{"devicePort"},
                             Required<bool>{"allowExposure"}),
                        bodies::tunnel_open_remote),
        commands::async("tunnel_list", {Connections}, args(Required<Text>{"id"}), bodies::tunnel_list),
        commands::async("tunnel_close", {Connections}, args(Required<Text>{"id"}, Required<Text>{"tunnelId"}),
                        bodies::tunnel_close),
        // Remote files
        commands::async("file_list", {Connections}, args(Required<Text>{"id"}, Required<Text>{"path"}),
                        bodies::file_list),
        commands::async("file_realpath", {Connections}, args(Required<Text>{"id"}, Required<Text>{"path"}),
                        bodies::file_realpath),
        commands::async("file_read_text", {Connections}, args(Required<Text>{"id"}, Required<Text>{"path"}),
                        bodies::file_read_text),
        commands::async("file_save_text", {Connections},
                        args(Required<Text>{"id"}, Required<Text>{"path"}, Required<Text>{"text"},
                             Required<Text>{"revision"}),
                        bodies::file_save_text),
        commands::async("file_save_text_admin", {Connections},
                        args(Required<Text>{"id"}, Required<Text>{"path"}, Required<Text>{"text"},
                             Required<Text>{"revision"}, Optional<Secret>{"password"}),
                        bodies::file_save_text_admin),
        commands::async("file_create", {Connections}, args(Required<Text>{"id"}, Required<Text>{"path"}),
                        bodies::file_create),
        commands::async("file_mkdir", {Connections}, args(Required<Text>{"id"}, Required<Text>{"path"}),
                        bodies::file_mkdir),
        commands::async("file_rename", {Connections},
                        args(Required<Text>{"id"}, Required<Text>{"from"}, Required<Text>{"to"}),
                        bodies::file_rename),
        commands::async("file_remove", {Connections},
                        args(Required<Text>{"id"}, Required<Text>{"path"}, Required<bool>{"directory"}),
                        bodies::file_remove),
        commands::async("file_duplicate", {Connections},
                        args(Required<Text>{"id"}, Required<Text>{"from"}, Required<Text>{"to"}),
                        bodies::file_duplicate),
        commands::async("file_download", {Connections}, args(Required<Text>{"id"}, Required<Text>{"path"}),
                        bodies::file_download),
        commands::async("file_upload", {Connections},
                        args(Required<Text>{"id"}, Required<Text>{"path"}, Required<Bytes>{"bytes"}),
                        bodies::file_upload),
        commands::async("file_download_save", {App, Bridge, Connections},
                        args(Required<Text>{"id"}, Required<Text>{"path"}), bodies::file_download_save),
        commands::async("file_upload_pick", {App, Bridge, Connections},
                        args(Required<Text>{"id"}, Required<Text>{"path"}), bodies::file_upload_pick),

        // Sync
        commands::async("sync_status", {Bridge}, args(), bodies::sync_status),
        commands::async("sync_configure", {Bridge}, args(Required<sync::Configuration>{"configuration"}),
                        bodies::sync_configure),
        commands::async("sync_action", {Bridge}, args(Required<sync::Action>{"action"}), bodies::sync_action),
        commands::async("sync_pending", {Bridge}, args(), bodies::sync_pending),

        // Agents: the user's command runs, the agent history and its views
        commands::async(
            "command_run", {Agent},
            args(Required<Text>{"sessionId"}, Required<Text>{"command"}, Required<U64>{"timeoutSeconds"}),
            bodies::command_run),
        commands::async("command_cancel", {Agent}, args(Required<Text>{"id"}), bodies::command_cancel),
        commands::async("agent_clear_history", {Agent}, args(), bodies::agent_clear_history),
        commands::async("agent_status", {Agent}, args(), bodies::agent_status),
        commands::async("agent_activity", {Agent}, args(), bodies::agent_activity),
        commands::async("agent_job", {Agent}, args(Required<Text>{"id"}), bodies::agent_job),
        commands::async("agent_enable", {Agent}, args(Required<agents::AccessConfig>{"config"}),
                        bodies::agent_enable),
        commands::async("agent_stop", {Agent}, args(), bodies::agent_stop),
        commands::async("agent_decide", {Agent}, args(Required<Text>{"id"}, Required<bool>{"approve"}),
                        bodies::agent_decide),
        commands::async("agent_cancel", {Agent}, args(Required<Text>{"id"}), bodies::agent_cancel),
        commands::async("agent_export_result", {App, Bridge, Agent}, args(Required<Text>{"id"}),
                        bodies::agent_export_result),

        // AI assistant
        commands::async("ai_settings", {Ai}, args(), bodies::ai_settings),
        commands::async("ai_configure", {Ai}, args(Required<ai::ConfigInput>{"config"}),
                        bodies::ai_configure),
        commands::async("ai_clear", {Ai}, args(), bodies::ai_clear),
        commands::async("ai_ask", {Ai}, args(Required<ai::Ask>{"input"}), bodies::ai_ask),
        commands::async("ai_cancel", {Ai}, args(), bodies::ai_cancel),

        // Application shell
        commands::async("startup_status", {Bridge}, args(), bodies::startup_status),
        commands::sync("workspace_preferences", {Lifecycle}, args(), bodies::workspace_preferences),
        commands::async("workspace_save_preferences", {Lifecycle}, args(Required<Preferences>{"preferences"}),
                        bodies::workspace_save_preferences),
        commands::async("workspace_activity", {Lifecycle}, args(), bodies::workspace_activity),
        commands::sync("app_exit", {App, Bridge}, args(), bodies::app_exit),
        commands::sync("app_release_info", {App}, args(), bodies::app_release_info),
        commands::sync("app_open_release_link", {App}, args(Required<std::string>{"kind"}),
                       bodies::app_open_release_link),
        commands::async("app_check_update", {App}, args(), bodies::app_check_update),
        commands::async("app_download_update", {App}, args(), bodies::app_download_update),
        commands::async("app_install_update", {App, Bridge, Lifecycle, Connections}, args(),
                        bodies::app_install_update),
    };
}

} // namespace

// Gives the one table that the whole program shares. Callers get a reference and not a copy, which
// matters for more than speed: Application hands the address of a row to a coroutine that may
// outlast the call, and a row in a temporary copy would be gone by then. The table is const, so no
// caller can add or move rows and thereby make such an address invalid.
const std::vector<Command>& command_table() {
    // A static local is built on the first call, and C++ makes other threads that arrive meanwhile
    // wait until it is complete, so no lock is needed here. If building throws, nothing is kept
    // and the next call tries again. Later calls return the finished table without running
    // build_table.
    static const std::vector<Command> table = build_table();
    return table;
}

// Walks the rows from the top and gives null for an unknown name, which Application::route answers
// with a "not found" outcome. For "vault_lock" it passes five rows and stops at the sixth;
// "Vault_Lock" matches none, since case counts, and gives null after the last row. The function is
// noexcept, so an exception from building the table on a first call made through here would end
// the program instead of reaching the caller.
const Command* find_command(std::string_view name) noexcept {
    const auto& table = command_table();
    // The whole name must be equal, so "vault_save" does not find "vault_save_host". The search
    // stops at the first match: if two rows had the same name, the lower one could not be reached,
    // and nothing here would report it. Names must therefore be unique across all the areas of the
    // table.
    auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.name == name; });
    // The end is tested first because it refers to no row and must not be dereferenced. Otherwise
    // the iterator is turned into the address of the row inside the static table, which the caller
    // may keep but does not own.
    return it == table.end() ? nullptr : &*it;
}

} // namespace tolvane::app
