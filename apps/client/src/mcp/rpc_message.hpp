#pragma once

#include "tolvane/common/json.hpp"

#include <string>
#include <string_view>
#include <variant>

// Reading one JSON-RPC request body of the MCP endpoint: pure functions over the bytes, so that the
// endpoint's reply logic and the fuzzer share one reader.
namespace tolvane::app::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;

// A request to answer: its id (a number or a string), its method and its params (null when absent).
struct RpcCall {
    json::Value id;
    std::string method;
    json::Value params;
};

// A well-formed message without an id: nothing is run and nothing is answered.
struct RpcNotification {};

// A message refused before any method runs: the error reply carries this id, code and message.
struct RpcRefusal {
    json::Value id;
    int code = 0;
    std::string_view message;
};

using RpcMessage = std::variant<RpcCall, RpcNotification, RpcRefusal>;

// Parses `body` (repeated keys: the last one wins; nesting bounded) and sorts it into one of the three.
RpcMessage read_message(std::string_view body);

// The member `key` of `value` when `value` is an object holding it.
const json::Value* member(const json::Value& value, std::string_view key);

// The tool name (empty unless a string) and the arguments (an empty object when absent) of "tools/call".
struct ToolCall {
    std::string name;
    json::Value arguments;
};
ToolCall read_tool_call(const json::Value& params);

} // namespace tolvane::app::mcp
