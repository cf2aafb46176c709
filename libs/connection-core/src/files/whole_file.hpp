#pragma once

// Reading and writing a whole open file with many requests in flight, so that a transfer costs a few
// round trips rather than one per request. Shared by the transfers, the text read and the atomic save.
#include "tolvane/common/async/run_on.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"
#include "tolvane/connection_core/sftp/client.hpp"
#include "whole_read.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvane::connection_core::files {

// Runs `body` with requests in flight of its own (an `sftp::InFlight`), on the SFTP client's executor
// where they must be used. After a failure, what is still outstanding is settled before the failure goes
// on: waited for, each within the reply wait, or the SFTP session retired when it is in doubt.
template <class T, class Body> boost::asio::awaitable<T> with_in_flight(RemoteFiles& files, Body body);

// Reads the open file `handle` to its end, `expected` bytes long by its attributes, at most `limit`, on
// requests in flight that may carry others of the caller's: those sent before `ask` are the caller's to
// take before `rest`. An `Operation::check` comes before each READ and before each wait for a reply.
// `sink`, when given, is told the content as it is assembled, on the SFTP client's executor.
class WholeReader {
public:
    WholeReader(Operation& operation, const std::string& handle, std::uint64_t expected, std::size_t limit,
                const WholeReadMessages& messages, ContentSink sink = {});

    // Sends the READs that may be outstanding now; `reserved` of the caller's requests before them still
    // count against the bound.
    void ask(sftp::InFlight& in_flight, std::size_t reserved = 0);
    // Takes the READs' replies, asking for more as they come, until the content is whole.
    boost::asio::awaitable<std::vector<unsigned char>> rest(sftp::InFlight& in_flight);

private:
    void send(sftp::InFlight& in_flight, const Piece& piece);

    Operation& operation_;
    const std::string& handle_;
    WholeRead read_;
    std::deque<Piece> asked_; // in the order sent, as the replies are taken
};

// Writes `bytes` into the open file `handle` from offset 0, in pieces of 32 KiB; every reply must be a
// status OK. An `Operation::check` comes before each WRITE and before each wait for a reply.
boost::asio::awaitable<void> write_whole(RemoteFiles& files, Operation& operation, const std::string& handle,
                                         std::span<const unsigned char> bytes);

// The same on `in_flight`, whose other requests are taken by the caller: `after` is called once, right
// when the last WRITE has been sent (at once for no bytes), to send what must follow the writes; its
// replies are left on `in_flight` behind those of the WRITEs, which are all taken here.
boost::asio::awaitable<void> write_pieces(sftp::InFlight& in_flight, Operation& operation,
                                          const std::string& handle, std::span<const unsigned char> bytes,
                                          const std::function<void()>& after);

} // namespace tolvane::connection_core::files

namespace tolvane::connection_core::files {

// After `failure` ended a run of requests early; see `with_in_flight`.
boost::asio::awaitable<void> settle(sftp::InFlight& in_flight, RemoteFiles& files,
                                    const std::exception_ptr& failure);

template <class T, class Body> boost::asio::awaitable<T> run_in_flight(RemoteFiles& files, Body body) {
    sftp::InFlight in_flight(files.raw());
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        result.emplace(co_await body(in_flight));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await settle(in_flight, files, failure);
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

template <class T, class Body> boost::asio::awaitable<T> with_in_flight(RemoteFiles& files, Body body) {
    co_return co_await async::run_on(files.raw().executor(), run_in_flight<T>(files, std::move(body)));
}

} // namespace tolvane::connection_core::files
