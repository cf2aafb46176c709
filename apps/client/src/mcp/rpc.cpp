#include "mcp/rpc.hpp"

#include "tolvane/app/commands.hpp"
#include "tolvane/app/mcp/tools.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/text.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace tolvane::app::mcp {

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;

json::Value result_reply(json::Value id, json::Value result) {
    return {{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// The member `key` of `value` when `value` is an object holding it.
const json::Value* member(const json::Value& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const json::Value* member(const json::Value* value, std::string_view key) {
    return value ? member(*value, key) : nullptr;
}

bool is_text(const json::Value* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

json::Value initialize_result(const json::Value* params) {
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

boost::asio::awaitable<json::Value> call_tool(Backend& backend, const json::Value* params,
                                              std::chrono::steady_clock::duration tool_time) {
    std::string name;
    if (const auto* given = member(params, "name"); given && given->is_string())
        name = given->get<std::string>();
    json::Value arguments = json::Value::object();
    if (const auto* given = member(params, "arguments"))
        arguments = *given;
    try {
        auto call = backend.call_tool(std::move(name), std::move(arguments));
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
    json::Value message;
    try {
        // Outside input: the nesting limit keeps the recursive writer that echoes an id within the stack.
        message = json::parse(body, {.duplicates = json::Duplicates::LastWins});
    } catch (const std::exception&) {
        co_return RpcAnswer{Kind::Error, rpc_error(nullptr, kParseError, "Invalid JSON")};
    }

    const json::Value* method = member(message, "method");
    if (!message.is_object() || !is_text(member(message, "jsonrpc"), "2.0") || !method ||
        !method->is_string()) {
        const json::Value* id = member(message, "id");
        co_return RpcAnswer{Kind::Error,
                            rpc_error(id ? *id : json::Value(), kInvalidRequest, "Invalid JSON-RPC request")};
    }
    const json::Value* id = member(message, "id");
    if (!id)
        co_return RpcAnswer{Kind::Notification, {}};
    if (!id->is_number() && !id->is_string())
        co_return RpcAnswer{Kind::Error, rpc_error(nullptr, kInvalidRequest, "Invalid request id")};

    const auto& name = method->get_ref<const std::string&>();
    const json::Value* params = member(message, "params");
    if (name == "initialize")
        co_return RpcAnswer{Kind::Result, result_reply(*id, initialize_result(params))};
    if (name == "ping")
        co_return RpcAnswer{Kind::Result, result_reply(*id, json::Value::object())};
    if (name == "tools/list")
        co_return RpcAnswer{Kind::Result, result_reply(*id, {{"tools", tool_definitions()}})};
    if (name == "tools/call") {
        json::Value result = co_await call_tool(backend, params, tool_time);
        co_return RpcAnswer{Kind::Result, result_reply(*id, std::move(result))};
    }
    co_return RpcAnswer{Kind::Error, rpc_error(*id, kMethodNotFound, "Method not found")};
}

} // namespace tolvane::app::mcp
