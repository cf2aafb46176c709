/*
 * Builds the table that ties each command name to the state it needs, its argument readers and its
 * body. Async rows take a body that returns an Awaitable, sync rows one that returns its outcome
 * directly.
 */
#include "bodies.hpp"
#include "tolvane/app/commands.hpp"

namespace tolvane::app {

namespace arguments {
template <> struct Reader<Preferences> {
    static Preferences read(const json::Value& v) { return Preferences::read(v); }
};
} // namespace arguments

namespace {

using arguments::Optional;
using arguments::Required;
using commands::args;
using enum State;

std::vector<Command> build_table() {
    return {
        // Vault session and workspace state
        commands::async("vault_lock", {Lifecycle}, args(), bodies::vault_lock),

        // Application shell
        commands::async("startup_status", {Bridge}, args(), bodies::startup_status),
        commands::sync("workspace_preferences", {Lifecycle}, args(), bodies::workspace_preferences),
        commands::async("workspace_save_preferences", {Lifecycle}, args(Required<Preferences>{"preferences"}),
                        bodies::workspace_save_preferences),
        commands::async("workspace_activity", {Lifecycle}, args(), bodies::workspace_activity),
    };
}

} // namespace

const std::vector<Command>& command_table() {
    // Built once, on the first call, and kept until the program exits, so references and pointers
    // to its rows stay valid.
    static const std::vector<Command> table = build_table();
    return table;
}

} // namespace tolvane::app
