#pragma once

#include "tolvane/app/mcp/endpoint.hpp"
#include "tolvane/common/json.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

// The JSON-RPC side of the MCP endpoint: one request body in, one reply out.
namespace tolvane::app::mcp {

struct RpcAnswer {
    enum class Kind {
        Notification, // nothing was run; the reply is a bare 202
        Error,        // a JSON-RPC error reply, sent as it is
        Result,       // a method result, sent only if the access is still live afterwards
    };
    Kind kind = Kind::Notification;
    std::string reply; // the compact JSON text of the whole reply object, for Error and Result
};

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}, compact; `id` is the JSON text of the id.
std::string rpc_error(std::string_view id, int code, std::string_view message);

// Parses `body` and answers its message (a request's id goes back as the very text it was given as):
// "initialize", "ping", "tools/list", or "tools/call" through the backend, bounded to `tool_time`.
boost::asio::awaitable<RpcAnswer> answer(Backend& backend, std::string_view body,
                                         std::chrono::steady_clock::duration tool_time);

} // namespace tolvane::app::mcp
