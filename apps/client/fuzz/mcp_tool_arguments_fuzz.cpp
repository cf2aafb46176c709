// A "tools/call" body through the endpoint's message reader to the named tool's argument reader. A reader
// refuses only with its sentence; what it accepts is exactly what the client sent: the same texts, no key
// left out, and for the review requests the tool's own kind with the default time-out where none was given.
#include "fuzz_support.hpp"
#include "mcp/rpc_message.hpp"
#include "mcp/tool_arguments.hpp"

#include <variant>

namespace json = tolvane::json;
namespace mcp = tolvane::app::mcp;
namespace agents = tolvane::app::agents;

namespace {

// True when `key` is present, holds a string and equals what the reader returned. The tests run in
// that order because get_ref needs a string value.
bool text_member(const json::Value& arguments, const char* key, const std::string& read) {
    const json::Value* given = mcp::member(arguments, key);
    return given && given->is_string() && given->get_ref<const std::string&>() == read;
}

// Acceptance is the case under test: when the reader does not refuse, the arguments must have been
// empty.
void no_arguments(const json::Value& arguments) {
    if (!fuzz::refusal([&] { mcp::require_no_arguments(arguments); }))
        fuzz::require(arguments.empty());
}

void one_id(const json::Value& arguments, const char* key, std::string (*read)(const json::Value&)) {
    // One key in total plus a match on `key` proves that the reader let no extra argument through.
    // A refusal gives no value and passes.
    if (auto id = fuzz::accepted([&] { return read(arguments); }))
        fuzz::require(arguments.size() == 1 && text_member(arguments, key, *id));
}

void file_arguments(const json::Value& arguments) {
    if (auto args = fuzz::accepted([&] { return mcp::FileArgs::read(arguments); }))
        fuzz::require(arguments.size() == 2 && text_member(arguments, "sessionId", args->session_id) &&
                      text_member(arguments, "path", args->path));
}

void action(const json::Value& arguments, std::string_view kind) {
    const bool execute = kind == "execute";
    auto read = fuzz::accepted([&] { return mcp::read_action(arguments, kind, execute); });
    if (!read) {
        // `accepted` yields no sentence, so the reader runs again to obtain it. The dereference
        // relies on the same input being refused both times.
        const auto sentence = fuzz::refusal([&] { mcp::read_action(arguments, kind, execute); });
        fuzz::require(*sentence == "Unexpected argument" || *sentence == "Invalid request arguments");
        return;
    }
    if (const auto* connect = read->connect()) {
        // The size equals the number of keys compared, so an accepted request cannot hide an
        // unknown key. The other two kinds are checked the same way.
        fuzz::require(kind == "connect" && arguments.size() == 1 &&
                      text_member(arguments, "hostId", connect->host_id));
    } else if (const auto* run = read->execute()) {
        const json::Value* timeout = mcp::member(arguments, "timeoutSeconds");
        fuzz::require(execute && text_member(arguments, "sessionId", run->session_id) &&
                      text_member(arguments, "command", run->command));
        // With "timeoutSeconds" there must be three keys and the number must be the one sent;
        // without it, two keys and the default of 60.
        fuzz::require(timeout ? arguments.size() == 3 && json::read_u64(*timeout) == run->timeout_seconds
                              : arguments.size() == 2 && run->timeout_seconds == 60);
    } else if (const auto* note = read->save_note()) {
        fuzz::require(
            kind == "saveNote" && arguments.size() == 3 && text_member(arguments, "hostId", note->host_id) &&
            text_member(arguments, "label", note->label) && text_member(arguments, "notes", note->notes));
    }
}

void read_arguments(const mcp::ToolCall& call) {
    const json::Value& arguments = call.arguments;
    // The endpoint refuses anything but an object before any tool runs.
    if (!arguments.is_object())
        return;
    // The tool name selects the reader, and for the three request tools also the kind:
    // "note_request" must be read as "saveNote". Input with a name not listed here ends without a
    // check.
    const std::string& name = call.name;
    if (name == "hosts_list" || name == "sessions_list" || name == "library_list")
        no_arguments(arguments);
    else if (name == "library_read")
        one_id(arguments, "itemId", mcp::read_item_id);
    else if (name == "request_result" || name == "request_cancel")
        one_id(arguments, "requestId", mcp::read_request_id);
    else if (name == "files_list" || name == "file_read")
        file_arguments(arguments);
    else if (name == "connection_request")
        action(arguments, "connect");
    else if (name == "command_request")
        action(arguments, "execute");
    else if (name == "note_request")
        action(arguments, "saveNote");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const mcp::RpcMessage message = mcp::read_message(fuzz::text(data, size));
    // Refusals, notifications and calls of other methods are passed over; what remains goes
    // through read_tool_call, as a real tool call's params would.
    if (const auto* call = std::get_if<mcp::RpcCall>(&message); call && call->method == "tools/call")
        read_arguments(mcp::read_tool_call(call->params));
    return 0;
}
