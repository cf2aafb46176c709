#include "tolvane/app/connections/terminal.hpp"

#include "tolvane/common/async/race.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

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

// The seam for the server-side path resolution: a single REALPATH on the session's SFTP channel, outside
// the file operations' gate, once the SFTP client is there. Until then nothing is resolved.
Awaitable<std::optional<std::string>> resolve_on_server(std::shared_ptr<Session>, std::string) {
    co_return std::nullopt;
}

} // namespace

bool directory_lookup_available() noexcept {
    return false;
}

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

Awaitable<void> input(std::shared_ptr<Session> session, std::vector<unsigned char> bytes) {
    if (session->is_closed())
        throw Error(kClosed);
    if (bytes.size() > session::kMaxInputBytes)
        throw Error("Terminal input exceeds limit");
    // Named: g++ 12 destroys an aggregate temporary inside a co_await expression twice.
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

Awaitable<std::optional<std::string>> current_directory(std::shared_ptr<Session> session) {
    if (session->is_closed())
        throw Error(kClosed);
    std::uint32_t pid = session->shell_pid();
    if (pid == 0)
        co_return std::nullopt; // no directory marker was seen: the shell's process is unknown
    auto token = session->token();
    auto asking = async::with_timeout(resolve_on_server(session, "/proc/" + std::to_string(pid) + "/cwd"),
                                      kDirectoryWait);
    auto answered = co_await async::until_cancelled(token, std::move(asking));
    if (!answered || session->is_closed())
        throw Error(kClosed);
    std::optional<std::string> path = answered->value_or(std::nullopt);
    if (!path || !valid_directory_path(*path))
        co_return std::nullopt;
    co_return path;
}

bool valid_directory_path(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/' || path.size() > kMaxPathBytes || text::has_control(path))
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(start, end - start);
        if (part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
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
