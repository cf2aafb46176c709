/*
 * Carries terminal traffic between callers and one live session: typed bytes and size changes go
 * in as commands on the session's queue, and events come back through a long poll. Input and
 * resize check their request first, then share one helper that turns a refused send into an error.
 * Polling finds its session by slot id, while the other calls are handed one already looked up.
 */
#include "tolvane/app/connections/terminal.hpp"

#include "tolvane/app/connections/connections.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"

namespace tolvane::app::terminal {

namespace {

using session::Command;
using session::Event;
using session::Session;
using Sent = Session::Sent;

constexpr const char* kClosed = "Session is closed";

// Waits up to two seconds for room; the queue's own refusal once the terminal task has gone.
Awaitable<void> send(Session& session, Command command, const char* full) {
    // Takes the session by reference, so the caller's shared_ptr must outlive this wait; input and
    // resize hold theirs in their own coroutine frames.
    auto sending = session.send(std::move(command), kQueueWait);
    switch (co_await std::move(sending)) {
    case Sent::queued:
        co_return;
    case Sent::closed:
        throw Error(kClosed);
    case Sent::full:
        throw Error(full);
    }
}

} // namespace

Awaitable<std::vector<Event>> poll(std::shared_ptr<Connections> connections, std::string id,
                                   std::optional<std::uint32_t> drawing_rate) {
    // Looked up afresh on every poll, so a slot that has since been removed or locked is refused
    // here.
    auto session = co_await connections->get(std::move(id));
    // A rate of 0 counts as not given and leaves the session's noted rate alone.
    if (drawing_rate && *drawing_rate > 0)
        session->note_drawing_rate(*drawing_rate);
    auto polling = session->take_events(kPollWait);
    co_return co_await std::move(polling);
}

Awaitable<void> input(std::shared_ptr<Session> session, std::vector<unsigned char> bytes) {
    // Only an early refusal: a session that closes after this check is still reported by send.
    if (session->is_closed())
        throw Error(kClosed);
    // Exactly kMaxInputBytes still passes; one byte more is refused whole, never cut short.
    if (bytes.size() > session::kMaxInputBytes)
        throw Error("Terminal input exceeds limit");
    // Named before the co_await (see common/async/async.hpp).
    Command command = session::InputCommand{std::move(bytes)};
    co_await send(*session, std::move(command), "Terminal input queue is full");
}

Awaitable<void> resize(std::shared_ptr<Session> session, std::uint32_t columns, std::uint32_t rows) {
    // Called only for its refusal, so a bad size is reported even when the session is closed.
    session::dimensions(columns, rows);
    if (session->is_closed())
        throw Error(kClosed);
    Command command = session::ResizeCommand{columns, rows};
    co_await send(*session, std::move(command), "Resize queue is full");
}

// REALPATH of the shell's /proc entry straight on the session's SFTP channel, beside any file operation.
Awaitable<std::optional<std::string>> current_directory(std::shared_ptr<Session> session) {
    return connection_core::files::current_directory(std::move(session));
}

std::string to_json(const std::vector<Event>& events) {
    std::string out = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        // The comma precedes every event but the first, so no events give "[]" and two give
        // "[a,b]".
        if (i)
            out.push_back(',');
        out += session::to_json(events[i]);
    }
    out.push_back(']');
    return out;
}

} // namespace tolvane::app::terminal
