#pragma once

#include "tolvane/common/json.hpp"

// The tools the MCP endpoint offers outside AI tools, as "tools/list" describes them. The schemas are advice
// to the client: every tool enforces its own limits when called.
namespace tolvane::app::mcp {

// The eleven descriptors in their fixed order, whatever the current grant allows: a tool the grant lacks
// is still listed, and its calls fail. Each is {"annotations", "description", "inputSchema", "name"},
// objects in ascending key order; "destructiveHint" is the negation of "readOnlyHint", "openWorldHint" is
// always true and the schema never admits keys it does not list.
json::Value tool_definitions();

} // namespace tolvane::app::mcp
