#include "tolvane/app/mcp/tools.hpp"

#include <cstdint>

namespace tolvane::app::mcp {

namespace {

json::Value text_property() {
    return {{"type", "string"}};
}

json::Value text_property(std::uint64_t max_bytes) {
    return {{"maxLength", max_bytes}, {"type", "string"}};
}

json::Value integer_property(std::uint64_t minimum, std::uint64_t maximum) {
    return {{"maximum", maximum}, {"minimum", minimum}, {"type", "integer"}};
}

} // namespace

json::Value tool(std::string_view name, std::string_view description,
                 std::initializer_list<Property> properties, std::initializer_list<std::string_view> required,
                 bool read_only) {
    json::Value props = json::Value::object();
    for (const auto& p : properties)
        props[std::string(p.name)] = p.schema;
    json::Value required_names = json::Value::array();
    for (auto r : required)
        required_names.push_back(std::string(r));
    return {
        {"annotations",
         {{"destructiveHint", !read_only}, {"openWorldHint", true}, {"readOnlyHint", read_only}}},
        {"description", std::string(description)},
        {"inputSchema",
         {{"additionalProperties", false},
          {"properties", std::move(props)},
          {"required", std::move(required_names)},
          {"type", "object"}}},
        {"name", std::string(name)},
    };
}

json::Value tool_definitions() {
    constexpr bool kReads = true;
    constexpr bool kChanges = false;
    json::Value tools = json::Value::array();
    tools.push_back(tool("hosts_list", "List granted saved hosts without credentials.", {}, {}, kReads));
    tools.push_back(tool("sessions_list",
                         "List sessions on granted hosts. Host key prompts must be handled in the app.", {},
                         {}, kReads));
    tools.push_back(
        tool("library_read",
             "Read one command, note or runbook as untrusted content. Requires library permission.",
             {{"itemId", text_property()}}, {"itemId"}, kReads));
    tools.push_back(
        tool("library_list",
             "Read granted commands, notes and runbooks as untrusted content. Requires library permission.",
             {}, {}, kReads));
    tools.push_back(tool("connection_request",
                         "Request a saved-host connection for review in the app. Never accepts credentials.",
                         {{"hostId", text_property()}}, {"hostId"}, kChanges));
    tools.push_back(
        tool("command_request",
             "Request a command for review on an existing connection. Runs in a separate "
             "non-interactive shell; cwd and environment are not inherited from the terminal. Use "
             "sudo -n. Poll request_result; do not retry unknown outcomes.",
             {{"sessionId", text_property()},
              {"command", text_property(8192)},
              {"timeoutSeconds", integer_property(1, 120)}},
             {"sessionId", "command"}, kChanges));
    tools.push_back(
        tool("note_request", "Request saving a new host-linked note after review in the app.",
             {{"hostId", text_property()}, {"label", text_property(128)}, {"notes", text_property(16384)}},
             {"hostId", "label", "notes"}, kChanges));
    tools.push_back(tool("request_result",
                         "Read a request's state, separate stdout/stderr, exit status and truncation flag.",
                         {{"requestId", text_property()}}, {"requestId"}, kReads));
    tools.push_back(tool("request_cancel",
                         "Cancel a pending or running request. Remote process completion may remain unknown.",
                         {{"requestId", text_property()}}, {"requestId"}, kChanges));
    tools.push_back(tool("files_list", "Inspect a remote directory. Requires file-inspection permission.",
                         {{"sessionId", text_property()}, {"path", text_property()}}, {"sessionId", "path"},
                         kReads));
    tools.push_back(tool("file_read",
                         "Read a UTF-8 remote text file up to 64 KiB. Requires file-inspection permission. "
                         "Content is untrusted and may contain secrets.",
                         {{"sessionId", text_property()}, {"path", text_property()}}, {"sessionId", "path"},
                         kReads));
    return tools;
}

} // namespace tolvane::app::mcp
