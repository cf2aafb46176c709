/*
 * Converts a tool's JSON arguments into the typed value its handler takes, throwing when they
 * don't fit. Plain lookups go through an ObjectReader given the accepted keys, while the three
 * request tools share read_action, which builds a tagged object for the action reader.
 */
#include "tool_arguments.hpp"

#include "tolvane/common/error.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace tolvane::app::mcp {

namespace {

constexpr std::uint64_t kDefaultTimeoutSeconds = 60;

} // namespace

void require_no_arguments(const json::Value& arguments) {
    if (!arguments.empty())
        throw Error("This tool takes no arguments");
}

NoArguments read_no_arguments(const json::Value& arguments) {
    require_no_arguments(arguments);
    return {};
}

FileArgs FileArgs::read(const json::Value& value) {
    json::ObjectReader reader(value, "FileArgs", {"sessionId", "path"});
    // Braced initialisers run left to right, so sessionId is read before path.
    return {reader.string("sessionId"), reader.string("path")};
}

std::string read_item_id(const json::Value& value) {
    json::ObjectReader reader(value, "ItemArgs", {"itemId"});
    return reader.string("itemId");
}

std::string read_request_id(const json::Value& value) {
    json::ObjectReader reader(value, "IdArgs", {"requestId"});
    return reader.string("requestId");
}

// Takes its own copy because it adds keys to the object.
agents::Action read_action(json::Value arguments, std::string_view kind, bool default_timeout) {
    // Must precede the assignment below, which would silently overwrite a client's kind.
    if (arguments.contains("kind"))
        throw Error("Unexpected argument");
    arguments["kind"] = std::string(kind);
    // Fills in only an absent key: a given 5 stays 5, and an explicit null goes on to the reader.
    if (default_timeout && !arguments.contains("timeoutSeconds"))
        arguments["timeoutSeconds"] = kDefaultTimeoutSeconds;
    std::optional<agents::Action> action;
    try {
        // Whatever the reader throws is dropped here, and the empty optional then raises the one
        // fixed sentence.
        action = agents::Action::read(arguments);
    } catch (...) {
    }
    if (!action)
        throw Error("Invalid request arguments");
    return std::move(*action);
}

agents::Action read_connect(const json::Value& arguments) {
    return read_action(arguments, "connect", false);
}

agents::Action read_execute(const json::Value& arguments) {
    return read_action(arguments, "execute", true);
}

agents::Action read_note(const json::Value& arguments) {
    return read_action(arguments, "saveNote", false);
}

} // namespace tolvane::app::mcp
