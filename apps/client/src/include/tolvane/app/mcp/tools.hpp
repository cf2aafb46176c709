#pragma once

#include "tolvane/common/json.hpp"

#include <initializer_list>
#include <string_view>

// The tools the MCP endpoint offers outside AI tools, as "tools/list" describes them. The schemas are advice
// to the client: every tool enforces its own limits when called.
namespace tolvane::app::mcp {

// The argument names of a tool's schema, each with its property schema ({"type": ...} and its limits).
struct Property {
    std::string_view name;
    json::Value schema;
};

// One descriptor: {"annotations", "description", "inputSchema", "name"}, objects in ascending key order.
// "destructiveHint" is the negation of `read_only`; "openWorldHint" is always true and the schema never
// admits keys it does not list.
json::Value tool(std::string_view name, std::string_view description,
                 std::initializer_list<Property> properties, std::initializer_list<std::string_view> required,
                 bool read_only);

// The eleven descriptors in their fixed order, whatever the current grant allows: a tool the grant lacks
// is still listed, and its calls fail.
json::Value tool_definitions();

} // namespace tolvane::app::mcp
