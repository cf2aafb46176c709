// A JSON-RPC request body as the MCP endpoint reads it. Every body is one of a call, a notification or a
// refusal with its fixed code and message; a call's id is a number or a string; whatever id a reply echoes
// writes as JSON; the tool call of any params reads without failing.
#include "fuzz_support.hpp"
#include "mcp/rpc_message.hpp"

#include <variant>

namespace json = tolvane::json;
namespace mcp = tolvane::app::mcp;

namespace {

void check_refusal(const mcp::RpcRefusal& refusal) {
    const bool parse_error = refusal.code == mcp::kParseError && refusal.message == "Invalid JSON";
    const bool invalid =
        refusal.code == mcp::kInvalidRequest &&
        (refusal.message == "Invalid JSON-RPC request" || refusal.message == "Invalid request id");
    fuzz::require(parse_error || invalid);
    if (parse_error || refusal.message == "Invalid request id")
        fuzz::require(refusal.id.is_null());
    json::parse(json::dump(refusal.id));
}

void check_call(const mcp::RpcCall& call) {
    fuzz::require(call.id.is_number() || call.id.is_string());
    json::parse(json::dump(call.id));
    const mcp::ToolCall tool = mcp::read_tool_call(call.params);
    const json::Value* name = mcp::member(call.params, "name");
    fuzz::require(tool.name.empty() || (name && name->is_string()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const mcp::RpcMessage message = mcp::read_message(fuzz::text(data, size));
    if (const auto* refusal = std::get_if<mcp::RpcRefusal>(&message))
        check_refusal(*refusal);
    else if (const auto* call = std::get_if<mcp::RpcCall>(&message))
        check_call(*call);
    return 0;
}
