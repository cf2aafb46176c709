// How later output joins the newest event still waiting for the page, and the JSON of each kind of event.
#include "session/event_queue.hpp"
#include "tolvane/connection_core/session/terminal.hpp"

#include <gtest/gtest.h>

using namespace tolvane::connection_core::session;

namespace {

std::vector<unsigned char> filled(std::size_t n, unsigned char value) {
    return std::vector<unsigned char>(n, value);
}

void push(BoundedQueue<Event>& queue, Event event) {
    ASSERT_EQ(queue.try_push(event), BoundedQueue<Event>::Push::pushed);
}

std::vector<Event> drain(BoundedQueue<Event>& queue) {
    std::vector<Event> out;
    while (auto event = queue.try_pop())
        out.push_back(std::move(*event));
    return out;
}

} // namespace

TEST(TerminalEventsTest, BytesJoinTheNewestWaitingOutputUpToOnePiece) {
    struct Case {
        const char* what;
        std::vector<Event> waiting;
        std::size_t offered;
        std::size_t taken;
    };
    const std::vector<Case> cases = {
        {"nothing waits", {}, 100, 0},
        {"room for all", {Event::output(filled(100, 'a'), 1)}, 500, 500},
        {"room for part", {Event::output(filled(100, 'a'), 1)}, 10000, kOutputPieceBytes - 100},
        {"newest is full", {Event::output(filled(kOutputPieceBytes, 'a'), 1)}, 10, 0},
        {"newest is a failure", {Event::output(filled(10, 'a'), 1), Event::failure("gone")}, 10, 0},
        {"newest is the end", {Event::closed(0u)}, 10, 0},
    };
    for (const auto& c : cases) {
        BoundedQueue<Event> queue(kEventQueueSize);
        for (const auto& event : c.waiting)
            push(queue, event);
        auto offered = filled(c.offered, 'b');
        EXPECT_EQ(join_newest_output(queue, offered), c.taken) << c.what;
        auto events = drain(queue);
        ASSERT_EQ(events.size(), c.waiting.size()) << c.what;
        if (c.taken == 0) {
            EXPECT_EQ(events, c.waiting) << c.what;
            continue;
        }
        // The joined bytes follow the waiting ones, under the waiting event's sequence number.
        auto expected = c.waiting.back().bytes;
        expected.insert(expected.end(), c.taken, 'b');
        EXPECT_EQ(events.back(), Event::output(expected, c.waiting.back().sequence)) << c.what;
    }
}

TEST(TerminalEventsTest, AFullQueueStillTakesBytesIntoItsNewestEvent) {
    BoundedQueue<Event> queue(kEventQueueSize);
    for (std::uint64_t sequence = 1; sequence <= kEventQueueSize; ++sequence)
        push(queue,
             Event::output(filled(sequence == kEventQueueSize ? 10 : kOutputPieceBytes, 'a'), sequence));
    EXPECT_EQ(join_newest_output(queue, filled(kOutputPieceBytes, 'b')), kOutputPieceBytes - 10);
    // Eight events of at most 8192 bytes each: what a poll may carry stays bounded.
    auto events = drain(queue);
    ASSERT_EQ(events.size(), kEventQueueSize);
    for (const auto& event : events)
        EXPECT_EQ(event.bytes.size(), kOutputPieceBytes);
}

// Each kind writes its name first and then only its own fields, whatever the event's other members hold.
TEST(TerminalEventsTest, EachKindWritesItsOwnFieldsOnly) {
    Event closed = Event::closed(std::nullopt);
    closed.message = "left over";
    Event failure = Event::failure("Connection lost");
    failure.bytes = {1};
    const std::pair<Event, std::string> cases[] = {
        {Event::output({104, 105}, 3), R"({"kind":"output","bytes":[104,105],"sequence":3})"},
        {Event::closed(0), R"({"kind":"closed","exitStatus":0})"},
        {closed, R"({"kind":"closed","exitStatus":null})"},
        {failure, R"({"kind":"failure","message":"Connection lost"})"},
    };
    for (const auto& [event, text] : cases)
        EXPECT_EQ(to_json(event), text);
}
