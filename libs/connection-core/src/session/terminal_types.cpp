#include "event_queue.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/connection_core/session/terminal.hpp"

#include <algorithm>

namespace tolvane::connection_core::session {

void dimensions(std::uint32_t columns, std::uint32_t rows) {
    auto in_range = [](std::uint32_t v) {
        return v >= 1 && v <= 1000;
    };
    if (!in_range(columns) || !in_range(rows))
        throw Error("Invalid terminal size");
}

Event Event::output(std::vector<unsigned char> bytes, std::uint64_t sequence) {
    Event e;
    e.kind = Kind::output;
    e.bytes = std::move(bytes);
    e.sequence = sequence;
    return e;
}

Event Event::closed(std::optional<std::uint32_t> exit_status) {
    Event e;
    e.kind = Kind::closed;
    e.exit_status = exit_status;
    return e;
}

Event Event::failure(std::string message) {
    Event e;
    e.kind = Kind::failure;
    e.message = std::move(message);
    return e;
}

std::size_t join_newest_output(BoundedQueue<Event>& queue, std::span<const unsigned char> bytes) {
    return queue.update_newest([bytes](Event& newest) -> std::size_t {
        if (newest.kind != Event::Kind::output || newest.bytes.size() >= kOutputPieceBytes)
            return 0;
        auto taken = std::min(bytes.size(), kOutputPieceBytes - newest.bytes.size());
        newest.bytes.insert(newest.bytes.end(), bytes.begin(),
                            bytes.begin() + static_cast<std::ptrdiff_t>(taken));
        return taken;
    });
}

std::string to_json(const Event& event) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("kind");
    switch (event.kind) {
    case Event::Kind::output:
        w.string("output").key("bytes").begin_array();
        for (unsigned char b : event.bytes)
            w.unsigned_int(b);
        w.end_array().key("sequence").unsigned_int(event.sequence);
        break;
    case Event::Kind::closed:
        w.string("closed").key("exitStatus").optional_unsigned(event.exit_status);
        break;
    case Event::Kind::failure:
        w.string("failure").key("message").string(event.message);
        break;
    }
    w.end_object();
    return out;
}

} // namespace tolvane::connection_core::session
