/*
 * Builds the events a terminal session sends to the page, adds output to one still queued, checks
 * terminal sizes and describes events for JSON. Each factory fills in the kind and the fields of
 * that kind, and the schema picks the fields to write by the same kind, so a new field must be
 * added in both places.
 */
#include "event_queue.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/connection_core/session/terminal.hpp"

#include <algorithm>

namespace tolvane::connection_core::session {

// The limits themselves are valid: 1 and 1000 pass, 0 and 1001 throw.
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

// Returns how many bytes were taken from the front of bytes; 0 tells the caller to push a new
// event. With pieces of 8192 bytes and a newest event of 8000, an offer of 500 returns 192 and the
// caller keeps 308. The event keeps the sequence number it was created with.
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

namespace {

// An event as the interface reads it: its kind, then the fields of that kind.
struct EventSchema {
    static constexpr auto tagged(std::type_identity<Event>) {
        using json::Field;
        using Kind = Event::Kind;
        return json::tagged(
            "SessionEvent", "kind", &Event::kind,
            // The page's bridge hands an output's bytes over as a view of one buffer, a typed array.
            json::when(Kind::output, "output",
                       Field{"bytes", &Event::bytes}.as_page_type("ArrayLike<number>"),
                       Field{"sequence", &Event::sequence}),
            json::when(Kind::closed, "closed",
                       Field{"exitStatus", &Event::exit_status, json::Need::Optional}),
            json::when(Kind::failure, "failure", Field{"message", &Event::message}));
    }
};

} // namespace

std::string to_json(const Event& event) {
    return json::record_text<EventSchema>(event);
}

json::PageRecord page_record(std::type_identity<Event>) {
    return json::PageRecord::of<EventSchema, Event>();
}

} // namespace tolvane::connection_core::session
