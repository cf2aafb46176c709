/*
 * Turns the raw bytes of one request into a call, a notification or a refusal, and takes the tool
 * name and arguments out of a call's params. Checks run from the outside in: JSON syntax,
 * envelope, presence of an id, then the id's type, and the first that fails decides the reply.
 */
#include "rpc_message.hpp"

#include <exception>
#include <utility>

namespace tolvane::app::mcp {

namespace {

bool is_text(const json::Value* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Non-const for the members the reader moves out of the parsed message.
template <class V> V* find_member(V& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

} // namespace

const json::Value* member(const json::Value& value, std::string_view key) {
    return find_member(value, key);
}

RpcMessage read_message(std::string_view body) {
    json::Value message;
    try {
        // Outside input: the nesting limit keeps the recursive writer that echoes an id within the stack.
        message = json::parse(body, {.duplicates = json::Duplicates::LastWins});
    } catch (const std::exception&) {
        return RpcRefusal{nullptr, kParseError, "Invalid JSON"};
    }

    // Both lookups give null for a non-object, so they can run before the is_object test and the
    // refusal can still echo an id.
    json::Value* method = find_member(message, "method");
    json::Value* id = find_member(message, "id");
    if (!message.is_object() || !is_text(member(message, "jsonrpc"), "2.0") || !method ||
        !method->is_string())
        return RpcRefusal{id ? std::move(*id) : json::Value(), kInvalidRequest, "Invalid JSON-RPC request"};
    // Tested after the envelope, so a malformed message without an id is refused with a null id,
    // not taken for a notification.
    if (!id)
        return RpcNotification{};
    // A present "id": null ends here, since only an absent key makes a notification.
    if (!id->is_number() && !id->is_string())
        return RpcRefusal{nullptr, kInvalidRequest, "Invalid request id"};

    json::Value* params = find_member(message, "params");
    return RpcCall{std::move(*id), std::move(method->get_ref<std::string&>()),
                   params ? std::move(*params) : json::Value()};
}

ToolCall read_tool_call(const json::Value& params) {
    ToolCall call{{}, json::Value::object()};
    if (const auto* given = member(params, "name"); given && given->is_string())
        call.name = given->get<std::string>();
    // Copied whatever its type; call_tool refuses a non-object.
    if (const auto* given = member(params, "arguments"))
        call.arguments = *given;
    return call;
}

} // namespace tolvane::app::mcp
