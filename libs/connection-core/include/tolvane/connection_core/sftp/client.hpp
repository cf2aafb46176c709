#pragma once

#include "tolvane/connection_core/sftp/error.hpp"
#include "tolvane/connection_core/sftp/stream.hpp"
#include "tolvane/connection_core/sftp/wire.hpp"

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane::connection_core::sftp {

struct ClientOptions {
    // How long each request waits for its reply (sending included).
    std::chrono::milliseconds reply_timeout{10'000};
    // Longest reply taken; a longer one fails its request with "Limit exceeded" and is skipped unread.
    std::size_t max_reply_bytes = 1024 * 1024;
    // Longest request sent (OpenSSH's sftp-server refuses anything over 256 KiB).
    std::size_t max_request_bytes = 256 * 1024;
};

// An SFTP version 3 client. A reader of its own matches replies to requests by request id, so any number
// of requests may be outstanding at once, from any task; each waits at most `reply_timeout` for its reply
// and a reply that comes later is dropped. Every request answers with the typed reply or a ClientError.
// Once the session ended (closed, or its stream failed) every outstanding and later request fails.
// `InFlight` sends requests without waiting for the replies of those before it.
class Client : public std::enable_shared_from_this<Client> {
public:
    // Sends INIT (version 3) over `stream` and waits for the VERSION reply, whatever version it names.
    static boost::asio::awaitable<std::shared_ptr<Client>> start(std::shared_ptr<Stream> stream,
                                                                 ClientOptions options = {});

    // A new session channel on the connection, the "sftp" subsystem asked for (its answer is not awaited:
    // a refusal shows as a failed INIT), then `start` on the channel.
    static boost::asio::awaitable<std::shared_ptr<Client>> open(std::shared_ptr<session::Client> connection,
                                                                ClientOptions options = {});

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Where the client runs; `InFlight` is used only here.
    const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

    std::uint32_t server_version() const noexcept { return server_version_; }
    const std::vector<std::pair<std::string, std::string>>& extensions() const noexcept {
        return extensions_;
    }
    // Whether the server announced extension `name` with exactly `value`.
    bool has_extension(std::string_view name, std::string_view value) const;

    boost::asio::awaitable<Reply> open_file(std::string path, std::uint32_t flags, Attributes attrs = {});
    boost::asio::awaitable<Reply> close(std::string handle);
    boost::asio::awaitable<Reply> read(std::string handle, std::uint64_t offset, std::uint32_t length);
    boost::asio::awaitable<Reply> write(std::string handle, std::uint64_t offset,
                                        std::vector<unsigned char> data);
    boost::asio::awaitable<Reply> lstat(std::string path);
    boost::asio::awaitable<Reply> fstat(std::string handle);
    boost::asio::awaitable<Reply> stat(std::string path);
    boost::asio::awaitable<Reply> fsetstat(std::string handle, Attributes attrs);
    boost::asio::awaitable<Reply> opendir(std::string path);
    boost::asio::awaitable<Reply> readdir(std::string handle);
    boost::asio::awaitable<Reply> remove(std::string path);
    boost::asio::awaitable<Reply> mkdir(std::string path, Attributes attrs = {});
    boost::asio::awaitable<Reply> rmdir(std::string path);
    boost::asio::awaitable<Reply> realpath(std::string path);
    boost::asio::awaitable<Reply> rename(std::string from, std::string to);
    // EXTENDED with the request name and its already encoded fields.
    boost::asio::awaitable<Reply> extended(std::string request, std::vector<unsigned char> fields);
    // "posix-rename@openssh.com" and "fsync@openssh.com".
    boost::asio::awaitable<Reply> posix_rename(std::string from, std::string to);
    boost::asio::awaitable<Reply> fsync(std::string handle);

    // Ends the session and its stream; outstanding and later requests fail. Does not wait; any thread.
    void close_session() noexcept;
    bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // How many requests of `type` were handed to the stream (for tests and diagnostics).
    std::uint64_t sent(PacketType type) const noexcept;

private:
    friend class InFlight;
    struct Waiter;
    Client(std::shared_ptr<Stream> stream, ClientOptions options);

    boost::asio::awaitable<Reply> request(PacketType type, PacketWriter packet);
    // Queues `packet` under a fresh request id whose reply goes to `waiter`; throws when the session ended
    // or the packet is over the size limit.
    std::uint32_t submit(PacketType type, std::vector<unsigned char> packet, Waiter& waiter);
    // Takes a request off the waiting list when its waiter goes.
    struct Forget {
        Client& client;
        std::uint32_t id;
        ~Forget();
    };
    boost::asio::awaitable<Reply> transact(PacketType type, std::vector<unsigned char> packet);
    boost::asio::awaitable<void> handshake();
    boost::asio::awaitable<void> wait(Waiter& waiter);
    boost::asio::awaitable<void> read_loop();
    boost::asio::awaitable<void> write_loop();
    void enqueue(std::vector<unsigned char> packet);
    void consume(const std::vector<unsigned char>& bytes);
    void dispatch(std::string_view packet);
    void take_version(PacketReader& body);
    void fail(const ClientError& error) noexcept;
    std::uint32_t next_id();

    std::shared_ptr<Stream> stream_;
    boost::asio::any_io_executor executor_;
    ClientOptions options_;
    std::atomic<bool> closed_{false};
    std::exception_ptr failure_; // why the session ended

    std::unordered_map<std::uint32_t, Waiter*> waiting_;
    Waiter* version_waiter_ = nullptr;
    std::uint32_t last_id_ = 0;
    std::deque<std::vector<unsigned char>> outbox_;
    bool writing_ = false;
    std::vector<unsigned char> inbox_;
    std::size_t inbox_start_ = 0;
    std::size_t skip_ = 0; // bytes still to drop of a reply over the size limit

    std::uint32_t server_version_ = 0;
    std::vector<std::pair<std::string, std::string>> extensions_;
    std::array<std::atomic<std::uint64_t>, 256> sent_{};
};

// Requests in flight together: each goes to the stream at once, without waiting for the replies to those
// before it, and the replies are taken in the order the requests were sent, whatever order the server
// answers in. Each reply is waited for at most the client's reply wait, counted from when it is taken,
// so a server that stops answering is noticed within one reply wait whatever is queued behind it.
// Used on the client's executor only; destroying it forgets what is outstanding (those replies are
// dropped when they come).
class InFlight {
public:
    explicit InFlight(Client& client);
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    // Requests sent at once. Throw the client's error when they cannot be sent.
    void read(const std::string& handle, std::uint64_t offset, std::uint32_t length);
    void write(const std::string& handle, std::uint64_t offset, std::span<const unsigned char> data);
    void lstat(const std::string& path);
    void fstat(const std::string& handle);
    void close(const std::string& handle);
    void realpath(const std::string& path);
    void open_file(const std::string& path, std::uint32_t flags, const Attributes& attrs = {});
    void fsetstat(const std::string& handle, const Attributes& attrs);
    // "fsync@openssh.com".
    void fsync(const std::string& handle);

    // Sent and not yet taken.
    std::size_t size() const noexcept { return queue_.size(); }
    bool empty() const noexcept { return queue_.empty(); }

    // The reply to the oldest request not taken yet, or its error.
    boost::asio::awaitable<Reply> next();

private:
    struct Sent {
        std::uint32_t id;
        std::unique_ptr<Client::Waiter> waiter;
    };
    void send_string(PacketType type, const std::string& value);
    void send(PacketType type, PacketWriter packet);

    std::shared_ptr<Client> client_;
    std::deque<Sent> queue_;
};

// The expected kind of reply, or the status as a ClientError, or "Unexpected packet".
Handle expect_handle(Reply reply);
Names expect_names(Reply reply);
Attributes expect_attrs(Reply reply);
Data expect_data(Reply reply);
ExtendedReply expect_extended(Reply reply);
// A status of OK; any other status or reply fails.
void expect_ok(Reply reply);

} // namespace tolvane::connection_core::sftp
