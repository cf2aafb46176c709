#include "tolvane/app/connections/terminal.hpp"

#include "tolvane/app/connections/connections.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"

namespace tolvane::app::terminal {

namespace {

using session::BoundedQueue;
using session::Command;
using session::Event;
using session::Session;
using Clock = std::chrono::steady_clock;

constexpr const char* kClosed = "Session is closed";

// Waits up to two seconds for room; the queue's own refusal once the terminal task has gone.
Awaitable<void> enqueue(BoundedQueue<Command>& queue, Command command, const char* full) {
    auto deadline = Clock::now() + kQueueWait;
    for (;;) {
        switch (queue.try_push(command)) {
        case BoundedQueue<Command>::Push::pushed:
            co_return;
        case BoundedQueue<Command>::Push::closed:
            throw Error(kClosed);
        case BoundedQueue<Command>::Push::full:
            break;
        }
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero() || !co_await async::with_timeout(queue.wait_writable(), left))
            throw Error(full);
    }
}

} // namespace

Awaitable<std::vector<Event>> events(std::shared_ptr<Session> session) {
    auto held = co_await session->events_lock().lock();
    auto& queue = session->events();
    std::vector<Event> out;
    out.reserve(session::kEventQueueSize);
    if (queue.size() == 0 && !queue.is_closed())
        co_await async::with_timeout(queue.wait_readable(), kPollWait);
    while (out.size() < session::kEventQueueSize) {
        auto event = queue.try_pop();
        if (!event)
            break;
        out.push_back(std::move(*event));
    }
    // The terminal has ended and its queue is drained: the end is told again on every poll.
    if (out.empty() && queue.is_closed() && session->is_closed()) {
        auto status = co_await session->exit_status().lock();
        out.push_back(Event::closed(*status));
    }
    co_return out;
}

Awaitable<std::vector<Event>> poll(std::shared_ptr<Connections> connections, std::string id,
                                   std::optional<std::uint32_t> drawing_rate) {
    auto session = co_await connections->get(std::move(id));
    if (drawing_rate && *drawing_rate > 0)
        session->note_drawing_rate(*drawing_rate);
    auto polling = events(std::move(session));
    co_return co_await std::move(polling);
}

Awaitable<void> input(std::shared_ptr<Session> session, std::vector<unsigned char> bytes) {
    if (session->is_closed())
        throw Error(kClosed);
    if (bytes.size() > session::kMaxInputBytes)
        throw Error("Terminal input exceeds limit");
    // Named before the co_await (see common/async/async.hpp).
    Command command = session::InputCommand{std::move(bytes)};
    co_await enqueue(session->commands(), std::move(command), "Terminal input queue is full");
}

Awaitable<void> resize(std::shared_ptr<Session> session, std::uint32_t columns, std::uint32_t rows) {
    session::dimensions(columns, rows);
    if (session->is_closed())
        throw Error(kClosed);
    Command command = session::ResizeCommand{columns, rows};
    co_await enqueue(session->commands(), std::move(command), "Resize queue is full");
}

// REALPATH of the shell's /proc entry straight on the session's SFTP channel, beside any file operation.
Awaitable<std::optional<std::string>> current_directory(std::shared_ptr<Session> session) {
    return connection_core::files::current_directory(std::move(session));
}

std::string to_json(const std::vector<Event>& events) {
    std::string out = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i)
            out.push_back(',');
        out += session::to_json(events[i]);
    }
    out.push_back(']');
    return out;
}

} // namespace tolvane::app::terminal
