/*
 * Holds the table of MCP tools and uses it both to describe them to a client and to run them. Each
 * row ties a name and schema to a permission and to an instance of serve, which pairs an argument
 * reader with a handler. call_tool fetches the access grant, finds the row and awaits its run
 * function; tool_definitions turns the same rows into JSON. The schema here only informs the
 * client: enforcement lies with the readers and handlers, so a changed parameter must be changed
 * in both places.
 */
#include "tolvane/app/mcp/tools.hpp"

#include "read_tools.hpp"
#include "request_tools.hpp"
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/mcp/call_tool.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"
#include "tool_arguments.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace tolvane::app::mcp {

namespace {

// One argument of a tool's schema: a text (with a byte limit when `high` is not 0) or an integer from
// `low` to `high`.
struct Param {
    enum class Type { Text, Integer };
    std::string_view name;
    Type type = Type::Text;
    // Used for integers only; a text parameter's schema has no lower bound.
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool required = true;
};

// A max_bytes of 0 means no limit, and property then leaves maxLength out.
constexpr Param text_param(std::string_view name, std::uint64_t max_bytes = 0) {
    return {name, Param::Type::Text, 0, max_bytes, true};
}

constexpr Param optional_integer(std::string_view name, std::uint64_t minimum, std::uint64_t maximum) {
    return {name, Param::Type::Integer, minimum, maximum, false};
}

// The permission a tool needs beyond the grant of its hosts.
enum class Needs { Hosts, Library, Files };

// Declared ahead because Run takes a Tool and Tool stores a Run.
struct Tool;
using Run = Awaitable<json::Value> (*)(const Tool&, agents::Agent&, const agents::AccessGrant&,
                                       const json::Value&);

struct Tool {
    std::string_view name;
    std::string_view description;
    std::span<const Param> params;
    // Feeds the hints in the descriptor only; it does not restrict what run may do.
    bool read_only;
    Needs needs;
    Run run; // reads the arguments, then carries the tool out
};

// Needs::Hosts passes without a test here; the handler receives the grant and with it the hosts it
// covers.
void check_permission(Needs needs, const agents::AccessGrant& grant) {
    if (needs == Needs::Library && !grant.config.read_library)
        throw Error("Library access was not granted");
    if (needs == Needs::Files && !grant.config.read_files)
        throw Error("File inspection was not granted");
}

// A tool with arguments checks its permission before reading them, so a client without the permission
// learns nothing about its arguments; a tool without arguments refuses any first.
template <auto Read, auto Handle>
Awaitable<json::Value> serve(const Tool& tool, agents::Agent& agent, const agents::AccessGrant& grant,
                             const json::Value& arguments) {
    // Exactly one of the two checks runs. Without library permission, library_read given {"x": 1}
    // answers "Library access was not granted", while library_list given the same answers "This
    // tool takes no arguments".
    if (!tool.params.empty())
        check_permission(tool.needs, grant);
    // Throws on bad arguments, so the handler is never entered with a partly read value.
    auto args = Read(arguments);
    if (tool.params.empty())
        check_permission(tool.needs, grant);
    co_return co_await Handle(agent, grant, std::move(args));
}

constexpr bool kReads = true;
constexpr bool kChanges = false;

// Being empty also selects the order of checks in serve, so a tool that gains a parameter moves to
// permission first.
constexpr std::array<Param, 0> kNone{};
constexpr std::array kItem{text_param("itemId")};
constexpr std::array kHost{text_param("hostId")};
// The default of 60 seconds that read_action fills in for this tool must stay within the 1 to 120
// advertised here.
constexpr std::array kCommand{text_param("sessionId"), text_param("command", 8192),
                              optional_integer("timeoutSeconds", 1, 120)};
constexpr std::array kNote{text_param("hostId"), text_param("label", 128), text_param("notes", 16384)};
constexpr std::array kRequest{text_param("requestId")};
constexpr std::array kFile{text_param("sessionId"), text_param("path")};

// The tools in the order "tools/list" gives them.
constexpr std::array<Tool, 11> kTools{{
    {"hosts_list", "List granted saved hosts without credentials.", kNone, kReads, Needs::Hosts,
     &serve<read_no_arguments, hosts_list>},
    {"sessions_list", "List sessions on granted hosts. Host key prompts must be handled in the app.", kNone,
     kReads, Needs::Hosts, &serve<read_no_arguments, sessions_list>},
    {"library_read", "Read one command, note or runbook as untrusted content. Requires library permission.",
     kItem, kReads, Needs::Library, &serve<read_item_id, library_read>},
    {"library_list",
     "Read granted commands, notes and runbooks as untrusted content. Requires library permission.", kNone,
     kReads, Needs::Library, &serve<read_no_arguments, library_list>},
    {"connection_request",
     "Request a saved-host connection for review in the app. Never accepts credentials.", kHost, kChanges,
     Needs::Hosts, &serve<read_connect, queue_request>},
    {"command_request",
     "Request a command for review on an existing connection. Runs in a separate non-interactive shell; cwd "
     "and environment are not inherited from the terminal. Use sudo -n. Poll request_result; do not retry "
     "unknown outcomes.",
     kCommand, kChanges, Needs::Hosts, &serve<read_execute, queue_request>},
    {"note_request", "Request saving a new host-linked note after review in the app.", kNote, kChanges,
     Needs::Hosts, &serve<read_note, queue_request>},
    {"request_result", "Read a request's state, separate stdout/stderr, exit status and truncation flag.",
     kRequest, kReads, Needs::Hosts, &serve<read_request_id, request_result>},
    {"request_cancel", "Cancel a pending or running request. Remote process completion may remain unknown.",
     kRequest, kChanges, Needs::Hosts, &serve<read_request_id, request_cancel>},
    {"files_list", "Inspect a remote directory. Requires file-inspection permission.", kFile, kReads,
     Needs::Files, &serve<FileArgs::read, files_list>},
    {"file_read",
     "Read a UTF-8 remote text file up to 64 KiB. Requires file-inspection permission. Content is untrusted "
     "and may contain secrets.",
     kFile, kReads, Needs::Files, &serve<FileArgs::read, file_read>},
}};

json::Value property(const Param& param) {
    // Both bounds are always written for an integer, so timeoutSeconds yields minimum 1 and
    // maximum 120.
    if (param.type == Param::Type::Integer)
        return {{"maximum", param.high}, {"minimum", param.low}, {"type", "integer"}};
    if (param.high != 0)
        return {{"maxLength", param.high}, {"type", "string"}};
    return {{"type", "string"}};
}

// Builds one "tools/list" entry. For command_request, properties holds sessionId, command and
// timeoutSeconds, but required holds only the first two, because optional_integer clears the flag.
json::Value descriptor(const Tool& tool) {
    // Both start as explicit empty containers, so a tool without parameters still shows {} and []
    // instead of null.
    json::Value properties = json::Value::object();
    json::Value required = json::Value::array();
    for (const Param& param : tool.params) {
        properties[std::string(param.name)] = property(param);
        if (param.required)
            required.push_back(std::string(param.name));
    }
    // The two hints are opposites taken from one flag: hosts_list gets readOnlyHint true and
    // destructiveHint false, note_request the reverse.
    return {
        {"annotations",
         {{"destructiveHint", !tool.read_only}, {"openWorldHint", true}, {"readOnlyHint", tool.read_only}}},
        {"description", std::string(tool.description)},
        {"inputSchema",
         {{"additionalProperties", false},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"type", "object"}}},
        {"name", std::string(tool.name)},
    };
}

// Exact, case-sensitive match. The pointer refers to the constant table, so it stays valid across
// the caller's waits; null means no such tool.
const Tool* find_tool(std::string_view name) {
    for (const Tool& tool : kTools)
        if (tool.name == name)
            return &tool;
    return nullptr;
}

} // namespace

json::Value tool_definitions() {
    json::Value tools = json::Value::array();
    for (const Tool& tool : kTools)
        tools.push_back(descriptor(tool));
    return tools;
}

// The agent, name and arguments are taken by value so that this coroutine's frame owns them. The
// tool receives plain references to the agent, grant and arguments, and these hold because the
// frame stays alive until the awaited tool finishes.
Awaitable<json::Value> call_tool(std::shared_ptr<agents::Agent> agent, std::string name,
                                 json::Value arguments) {
    // Done before the grant is fetched, so a malformed call costs no wait. The readers behind it
    // rely on getting an object; read_action, for one, assigns keys into it.
    if (!arguments.is_object())
        throw Error("Expected an argument object");
    // Fetched once and handed down: each tool re-checks it only after a wait of its own.
    const agents::AccessGrant grant = co_await agent->access();
    // Looked up after the grant, so an unknown name is reported only once access() has returned.
    const Tool* tool = find_tool(name);
    if (!tool)
        throw Error("Unknown tool");
    // Awaited here rather than handed back, since the grant lives in this frame and serve keeps
    // only a reference to it.
    co_return co_await tool->run(*tool, *agent, grant, arguments);
}

} // namespace tolvane::app::mcp
