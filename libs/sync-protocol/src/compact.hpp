#pragma once

#include "tolvane/common/json.hpp"

#include <string>

namespace tolvane::sync_protocol {

// A record's direct JSON form: compact, keys in declaration order.
template <class Record> std::string compact_json(const Record& record) {
    std::string out;
    json::Writer writer(out);
    record.write(writer);
    return out;
}

} // namespace tolvane::sync_protocol
