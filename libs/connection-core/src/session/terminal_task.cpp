#include "terminal_task.hpp"

#include "access.hpp"
#include "awaiting.hpp"
#include "event_queue.hpp"
#include "mark_limit.hpp"
#include "marker.hpp"
#include "wakeup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tolvane::connection_core::session {

namespace asio = boost::asio;

namespace {

constexpr const char* kUndelivered =
    "Terminal input could not be delivered; inspect the remote session before retrying";
constexpr std::chrono::seconds kDeliveryBound{5};
constexpr std::chrono::seconds kFinalSendBound{2};
// Everything held between the server and the page must still be written out after Ctrl+C, so a terminal
// keeps little on our side (its channel's small window holds the rest back): the page writes far slower
// than the server floods.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kTerminalInboxLimit = 16 * 1024;
// A full event queue wakes the task again once the reader has taken half of it.
constexpr std::size_t kRefillMark = kEventQueueSize / 2;

// The task waits on one wake-up that the connection, the command queue, the event queue and the token all
// signal, instead of racing one wait per source on every pass.
class Run {
public:
    Run(std::shared_ptr<Session> session, std::shared_ptr<Client> client, std::unique_ptr<Channel> channel,
        std::string prefix, std::shared_ptr<BoundedQueue<Command>> commands,
        std::shared_ptr<BoundedQueue<Event>> events)
        : session_(std::move(session))
        , client_(std::move(client))
        , channel_(std::move(channel))
        , commands_(std::move(commands))
        , events_(std::move(events))
        , marker_(std::move(prefix))
        , wake_(std::make_shared<detail::Wakeup>()) {
        buffer_.reserve(kReadChunk);
        channel_->limit_inbox(kTerminalInboxLimit);
        window_ = client_->config().initial_window; // what the channel opened with
    }

    // Connects every source to the wake-up; before the session is handed to anybody.
    void connect_wakeup(const Client::Strand& strand) {
        auto signal = [weak = std::weak_ptr<detail::Wakeup>(wake_)] {
            if (auto wake = weak.lock())
                wake->signal();
        };
        client_->set_progress_hook(signal);
        commands_->set_readable_listener(signal);
        events_->set_writable_listener(signal, kRefillMark);
        asio::co_spawn(
            strand,
            [token = session_->token(), signal]() -> asio::awaitable<void> {
                try {
                    co_await token.cancelled();
                } catch (...) {
                }
                signal();
            },
            asio::detached);
    }

    asio::awaitable<void> operator()() {
        try {
            co_await main_loop();
        } catch (...) {
            // Whatever broke the loop, the end sequence below still runs.
        }
        co_await finish();
    }

private:
    // Cancellation first, then a command, then the channel.
    asio::awaitable<void> main_loop() {
        const auto& token = session_->token();
        for (;;) {
            if (token.is_cancelled())
                co_return;
            if (auto command = commands_->try_pop()) {
                if (!co_await deliver(std::move(*command))) {
                    failure_ = kUndelivered;
                    co_return;
                }
                continue;
            }
            if (commands_->is_closed())
                co_return;
            follow_drawing_rate();
            buffer_.clear();
            channel_->read_available(buffer_, kReadChunk);
            if (auto status = channel_->exit_status())
                exit_status_ = status;
            if (!buffer_.empty()) {
                if (!co_await output(buffer_))
                    co_return;
                continue;
            }
            if (channel_->finished())
                co_return;
            co_await wake_->wait();
        }
    }

    // A window that only grows back to the new size: what was granted already stays granted.
    void follow_drawing_rate() {
        auto window = terminal_window(client_->config().initial_window,
                                      SessionAccess(*session_).drawing_rate(), client_->round_trip());
        if (window == window_)
            return;
        channel_->set_window(window);
        window_ = window;
    }

    asio::awaitable<bool> deliver(Command command) {
        try {
            if (auto* input = std::get_if<InputCommand>(&command))
                co_return co_await detail::within(channel_->write_all(std::move(input->bytes)),
                                                  kDeliveryBound);
            auto& resize = std::get<ResizeCommand>(command);
            channel_->change_size(resize.columns, resize.rows);
            co_return true;
        } catch (...) {
            co_return false;
        }
    }

    // The cleaned bytes join the newest event still waiting for the page as far as it has room; the rest
    // goes out in new events of up to 8192 bytes. So during a flood a poll carries close to its 64 KiB
    // whatever the size of the server's messages, and a page that keeps up still gets each message at once.
    asio::awaitable<bool> output(const std::vector<unsigned char>& data) {
        auto fed = marker_.feed(data);
        if (fed.pid)
            TerminalTask::record_shell_pid(*session_, *fed.pid);
        kept_.clear();
        marks_.feed(fed.bytes, kept_);
        std::span<const unsigned char> rest(kept_);
        while (!rest.empty()) {
            if (auto joined = join_newest_output(*events_, rest)) {
                rest = rest.subspan(joined);
                continue;
            }
            auto piece = rest.first(std::min(rest.size(), kOutputPieceBytes));
            std::vector<unsigned char> bytes;
            // A short piece is likely to be joined by the next message's bytes.
            bytes.reserve(kOutputPieceBytes);
            bytes.assign(piece.begin(), piece.end());
            auto event = Event::output(std::move(bytes), ++sequence_);
            if (!co_await push(event))
                co_return false;
            rest = rest.subspan(piece.size());
        }
        co_return true;
    }

    // Waits for room as long as it takes, unless the token is cancelled first; false when the event is
    // not delivered (cancelled, or nobody reads the queue any more).
    asio::awaitable<bool> push(Event& event) {
        const auto& token = session_->token();
        for (;;) {
            if (token.is_cancelled())
                co_return false;
            switch (events_->try_push(event)) {
            case BoundedQueue<Event>::Push::pushed:
                co_return true;
            case BoundedQueue<Event>::Push::closed:
                co_return false;
            case BoundedQueue<Event>::Push::full:
                break;
            }
            do {
                co_await wake_->wait();
            } while (!token.is_cancelled() && !events_->is_closed() && events_->size() > kRefillMark);
        }
    }

    asio::awaitable<void> send_final(Event event) {
        try {
            co_await detail::within(events_->push(std::move(event)), kFinalSendBound);
        } catch (...) {
        }
    }

    asio::awaitable<void> finish() {
        // A connection the keepalive gave up on ended the channel with it: that is the terminal's failure.
        if (!failure_ && !client_->ended_because().empty())
            failure_ = client_->ended_because();
        std::vector<unsigned char> pending;
        marks_.feed(marker_.take_pending(), pending);
        auto held = marks_.take_pending();
        pending.insert(pending.end(), held.begin(), held.end());
        if (!pending.empty())
            co_await send_final(Event::output(std::move(pending), ++sequence_));
        if (auto status = channel_->exit_status())
            exit_status_ = status;
        channel_.reset();
        {
            auto cell = co_await SessionAccess(*session_).exit_status().lock();
            *cell = exit_status_;
        }
        if (failure_)
            TerminalTask::record_failure(*session_, *failure_);
        TerminalTask::mark_closed(*session_);
        session_->token().cancel();
        client_.reset();
        co_await SessionAccess(*session_).shutdown_client();
        if (failure_)
            co_await send_final(Event::failure(*failure_));
        co_await send_final(Event::closed(exit_status_));
        events_->close();
    }

    std::shared_ptr<Session> session_;
    std::shared_ptr<Client> client_;
    std::unique_ptr<Channel> channel_;
    std::shared_ptr<BoundedQueue<Command>> commands_;
    std::shared_ptr<BoundedQueue<Event>> events_;
    DirectoryMarker marker_;
    CombiningMarkLimit marks_;
    std::vector<unsigned char> kept_; // one read's bytes after both filters, reused
    std::uint32_t window_ = 0;        // the channel's window as last set
    std::uint64_t sequence_ = 0;
    std::optional<std::uint32_t> exit_status_;
    std::optional<std::string> failure_;
    std::shared_ptr<detail::Wakeup> wake_;
    std::vector<unsigned char> buffer_; // one read's bytes, reused
};

} // namespace

void TerminalTask::start(std::shared_ptr<Session> session, std::shared_ptr<Client> client,
                         std::unique_ptr<Channel> channel, std::string marker_prefix) {
    auto strand = client->strand();
    auto run = std::make_shared<Run>(session, std::move(client), std::move(channel), std::move(marker_prefix),
                                     session->commands_, session->events_);
    run->connect_wakeup(strand);
    asio::co_spawn(
        strand, [run]() -> asio::awaitable<void> { co_await (*run)(); }, asio::detached);
}

} // namespace tolvane::connection_core::session
