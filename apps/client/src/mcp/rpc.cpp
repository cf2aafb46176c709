/*
 * Turns one JSON-RPC body into the text of its reply. `answer` has `read_message` sort the body
 * into a refusal, a notification or a call, and then picks the reply by method name. The id is cut
 * from that same body as raw text, so `body` must stay valid until the coroutine ends. A tool that
 * fails or times out still gives a result, marked `isError`; error replies are for refused
 * messages and unknown methods.
 */
#include "rpc.hpp"

#include "member_text.hpp"
#include "rpc_message.hpp"
#include "tolvane/app/core/build_identity.hpp"
#include "tolvane/app/core/commands.hpp"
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
// Written through `raw`, so it appears as the JSON null and not as a string.
constexpr std::string_view kNullId = "null";

// Keeping the last duplicate agrees with `member_text`, which also picks the last member of a
// name.
const json::ParseOptions kOutsideJson = {.duplicates = json::Duplicates::LastWins};

// `id` is inserted unquoted and must already be JSON text: `7` for a number, `"7"` with its quotes
// for a string.
std::string result_reply(std::string_view id, const json::Value& result) {
    std::string out;
    json::Writer(out)
        .begin_object()
        .key("id")
        .raw(id)
        .key("jsonrpc")
        .string("2.0")
        .key("result")
        .value(result)
        .end_object();
    return out;
}

// The id as the client wrote it, so that it can match its reply whatever its number type can hold. The
// text is used only when it reads back as the parsed id: a reply is never built from text that was
// mis-cut.
std::string id_text(std::string_view body, const json::Value& id) {
    if (auto text = member_text(body, "id")) {
        try {
            // Compares values, not spelling: `1.0` passes and goes back as `1.0`. An integer too
            // large for 64 bits is rounded alike on both sides, so its own digits are kept.
            if (json::equal(json::parse(*text, kOutsideJson), id))
                return std::move(*text);
        } catch (const std::exception&) {
        }
    }
    // The fallback has the same value, though perhaps not the client's spelling.
    return json::dump(id);
}

// A version that is missing, not a string or not in the list is no error; the client is offered
// the default instead.
json::Value initialize_result(const json::Value& params) {
    std::string_view version = kDefaultProtocolVersion;
    if (const auto* asked = member(params, "protocolVersion"); asked && asked->is_string()) {
        // Bound by reference because `version` may go on viewing this string until the result is
        // built.
        const auto& text = asked->get_ref<const std::string&>();
        if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), text) != kProtocolVersions.end())
            version = text;
    }
    return {{"capabilities", {{"tools", json::Value::object()}}},
            {"instructions", kInstructions},
            {"protocolVersion", version},
            {"serverInfo", {{"name", "Tolvane SSH"}, {"version", std::string(kVersionText)}}}};
}

// A failure may carry a remote server's own words, which need not be UTF-8; the reply must be JSON.
json::Value tool_failure(std::string_view failure) {
    const std::string sentence = text::lossy_utf8(failure, text::Replacement::each_byte);
    return {{"content", json::Value::array({{{"text", sentence}, {"type", "text"}}})}, {"isError", true}};
}

json::Value tool_success(json::Value value) {
    // The value goes out twice, as text and as structured content; the dump must come first
    // because the value is moved away below.
    std::string text = json::dump(value);
    return {{"content", json::Value::array({{{"text", std::move(text)}, {"type", "text"}}})},
            {"isError", false},
            {"structuredContent", std::move(value)}};
}

// The "tools/call" result: the tool's value as content, or its failure's sentence, within `tool_time`.
boost::asio::awaitable<json::Value> tool_call_result(Backend& backend, const json::Value& params,
                                                     std::chrono::steady_clock::duration tool_time) {
    // Stands outside the `try`, so an exception from reading the params reaches the caller of
    // `answer` and does not become a tool failure.
    ToolCall tool = read_tool_call(params);
    try {
        auto call = backend.run_tool(std::move(tool.name), std::move(tool.arguments));
        auto value = co_await async::with_timeout(std::move(call), tool_time);
        // An empty result means that `tool_time` ran out before the tool finished.
        if (!value)
            co_return tool_failure(kToolTimedOut);
        co_return tool_success(std::move(*value));
    } catch (...) {
        co_return tool_failure(commands::error(std::current_exception()));
    }
}

} // namespace

// Like `result_reply`, takes `id` as finished JSON text, which may be `null`.
std::string rpc_error(std::string_view id, int code, std::string_view message) {
    std::string out;
    json::Writer(out)
        .begin_object()
        .key("error")
        .begin_object()
        .key("code")
        .signed_int(code)
        .key("message")
        .string(message)
        .end_object()
        .key("id")
        .raw(id)
        .key("jsonrpc")
        .string("2.0")
        .end_object();
    return out;
}

boost::asio::awaitable<RpcAnswer> answer(Backend& backend, std::string_view body,
                                         std::chrono::steady_clock::duration tool_time) {
    using Kind = RpcAnswer::Kind;
    RpcMessage message = read_message(body);
    if (auto* refusal = std::get_if<RpcRefusal>(&message)) {
        // The null test comes first because `member_text` needs a body that parsed as an object,
        // which a refused one may not be.
        const std::string id = refusal->id.is_null() ? std::string(kNullId) : id_text(body, refusal->id);
        co_return RpcAnswer{Kind::Error, rpc_error(id, refusal->code, refusal->message)};
    }
    // JSON-RPC sends no reply to a notification, so the text stays empty.
    if (std::holds_alternative<RpcNotification>(message))
        co_return RpcAnswer{Kind::Notification, {}};

    // Refers into `message`, which stays in the coroutine's frame while the tool runs.
    RpcCall& call = std::get<RpcCall>(message);
    const std::string id = id_text(body, call.id);
    if (call.method == "initialize")
        co_return RpcAnswer{Kind::Result, result_reply(id, initialize_result(call.params))};
    if (call.method == "ping")
        co_return RpcAnswer{Kind::Result, result_reply(id, json::Value::object())};
    if (call.method == "tools/list")
        co_return RpcAnswer{Kind::Result, result_reply(id, {{"tools", tool_definitions()}})};
    if (call.method == "tools/call") {
        json::Value result = co_await tool_call_result(backend, call.params, tool_time);
        co_return RpcAnswer{Kind::Result, result_reply(id, std::move(result))};
    }
    // Method names are compared exactly, so `Ping` ends up here.
    co_return RpcAnswer{Kind::Error, rpc_error(id, kMethodNotFound, "Method not found")};
}

} // namespace tolvane::app::mcp
