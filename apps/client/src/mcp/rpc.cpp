#include "mcp/rpc.hpp"

#include "mcp/rpc_message.hpp"
#include "tolvane/app/commands.hpp"
#include "tolvane/app/mcp/tools.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/text.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace tolvane::app::mcp {

namespace {

constexpr int kMethodNotFound = -32601;

json::Value result_reply(json::Value id, json::Value result) {
    return {{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json::Value initialize_result(const json::Value& params) {
    std::string_view version = kDefaultProtocolVersion;
    if (const auto* asked = member(params, "protocolVersion"); asked && asked->is_string()) {
        const auto& text = asked->get_ref<const std::string&>();
        if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), text) != kProtocolVersions.end())
            version = text;
    }
    return {{"capabilities", {{"tools", json::Value::object()}}},
            {"instructions", kInstructions},
            {"protocolVersion", version},
            {"serverInfo", {{"name", "Tolvane SSH"}, {"version", "0.1.0"}}}};
}

// A failure may carry a remote server's own words, which need not be UTF-8; the reply must be JSON.
json::Value tool_failure(std::string_view failure) {
    const std::string sentence = text::lossy_utf8(failure);
    return {{"content", json::Value::array({{{"text", sentence}, {"type", "text"}}})}, {"isError", true}};
}

json::Value tool_success(json::Value value) {
    std::string text = json::dump(value);
    return {{"content", json::Value::array({{{"text", std::move(text)}, {"type", "text"}}})},
            {"isError", false},
            {"structuredContent", std::move(value)}};
}

boost::asio::awaitable<json::Value> call_tool(Backend& backend, const json::Value& params,
                                              std::chrono::steady_clock::duration tool_time) {
    ToolCall tool = read_tool_call(params);
    try {
        auto call = backend.call_tool(std::move(tool.name), std::move(tool.arguments));
        auto value = co_await async::with_timeout(std::move(call), tool_time);
        if (!value)
            co_return tool_failure(kToolTimedOut);
        co_return tool_success(std::move(*value));
    } catch (...) {
        co_return tool_failure(commands::error(std::current_exception()));
    }
}

} // namespace

json::Value rpc_error(json::Value id, int code, std::string_view message) {
    return {{"error", {{"code", code}, {"message", message}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}

boost::asio::awaitable<RpcAnswer> answer(Backend& backend, std::string_view body,
                                         std::chrono::steady_clock::duration tool_time) {
    using Kind = RpcAnswer::Kind;
    RpcMessage message = read_message(body);
    if (auto* refusal = std::get_if<RpcRefusal>(&message))
        co_return RpcAnswer{Kind::Error, rpc_error(std::move(refusal->id), refusal->code, refusal->message)};
    if (std::holds_alternative<RpcNotification>(message))
        co_return RpcAnswer{Kind::Notification, {}};

    RpcCall& call = std::get<RpcCall>(message);
    if (call.method == "initialize")
        co_return RpcAnswer{Kind::Result, result_reply(std::move(call.id), initialize_result(call.params))};
    if (call.method == "ping")
        co_return RpcAnswer{Kind::Result, result_reply(std::move(call.id), json::Value::object())};
    if (call.method == "tools/list")
        co_return RpcAnswer{Kind::Result, result_reply(std::move(call.id), {{"tools", tool_definitions()}})};
    if (call.method == "tools/call") {
        json::Value result = co_await call_tool(backend, call.params, tool_time);
        co_return RpcAnswer{Kind::Result, result_reply(std::move(call.id), std::move(result))};
    }
    co_return RpcAnswer{Kind::Error, rpc_error(std::move(call.id), kMethodNotFound, "Method not found")};
}

} // namespace tolvane::app::mcp
