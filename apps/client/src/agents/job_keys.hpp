#pragma once

#include "tolvane/app/agents/job.hpp"

namespace tolvane::app::agents {

// A text or null; spelled out because the tree writer has no optional_string.
template <class Out> void write_optional(Out& out, const std::optional<std::string>& text) {
    if (text)
        out.string(*text);
    else
        out.null();
}

// The ten keys a live job and its saved record share, in the order both are written, inside an object the
// caller opens and closes: "id", "hostId", "hostLabel", "address", "action", "state", "createdAt",
// "result", "sessionId", "error". One writer, so the interface reads both alike; `Out` writes text or a
// tree.
template <class Out, class Item> void write_job_keys(Out& out, const Item& item) {
    out.key("id").string(item.id).key("hostId").string(item.host_id);
    out.key("hostLabel").string(item.host_label).key("address").string(item.address).key("action");
    write(out, item.action);
    out.key("state").string(item.state).key("createdAt").unsigned_int(item.created_at).key("result");
    if (item.result)
        write(out, *item.result);
    else
        out.null();
    out.key("sessionId");
    write_optional(out, item.session_id);
    out.key("error");
    write_optional(out, item.error);
}

} // namespace tolvane::app::agents
