#pragma once

// The argument readers of the MCP tools: pure functions over the client's argument object. A reader failure
// names the missing, unknown or mistyped field; it never quotes a value.

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/common/json.hpp"

#include <string>
#include <string_view>

namespace tolvane::app::mcp {

// hosts_list, sessions_list and library_list: "This tool takes no arguments" unless the object is empty.
void require_no_arguments(const json::Value& arguments);
struct NoArguments {};
NoArguments read_no_arguments(const json::Value& arguments);

// files_list and file_read.
struct FileArgs {
    std::string session_id;
    std::string path;

    static FileArgs read(const json::Value& value);
};

// library_read.
std::string read_item_id(const json::Value& value);

// request_result and request_cancel.
std::string read_request_id(const json::Value& value);

// connection_request, command_request and note_request: the client's keys plus the tool's own kind, read
// strictly as an action, "timeoutSeconds" defaulted where the tool has a default. "Unexpected argument"
// for a client-given kind, otherwise one sentence that quotes nothing the client sent.
agents::Action read_action(json::Value arguments, std::string_view kind, bool default_timeout);
agents::Action read_connect(const json::Value& arguments);
agents::Action read_execute(const json::Value& arguments);
agents::Action read_note(const json::Value& arguments);

} // namespace tolvane::app::mcp
