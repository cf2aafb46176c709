#pragma once

// The careful read of a whole remote file in its steps, so that each step's requests can go out beside
// those of other checks of the same operation.
#include "tolvane/connection_core/files/remote_files.hpp"
#include "whole_file.hpp"

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::connection_core::files {

struct RemoteFiles::ReadRules {
    std::size_t limit;
    bool check_first; // an Operation::check before the first LSTAT
    void (*acceptable)(const sftp::Attributes&, std::size_t limit);
    const char* changed_while_opening;
    const char* over_limit;
    const char* changed_while_reading;
    bool text; // the bytes must be editable text
};

// The rules of a text file's read.
const RemoteFiles::ReadRules& text_read_rules();

// One file read in four steps, each a group of requests: the path's LSTAT; the OPEN, sent only once that
// entry passed, so that nothing but a regular file is ever opened; the FSTAT with the first READs, whose
// data counts only once the opened attributes agree with the first ones; and the closing FSTAT, the path's
// LSTAT again and the CLOSE. Each `ask_` sends its step's requests on the queue it is given, and the
// matching `take_` takes their replies from that queue and judges them; a step is asked only once the one
// before it was taken. What the caller sends on the same queue between an `ask_` and its `take_` is the
// caller's to take after it.
class CarefulRead {
public:
    using Bytes = std::vector<unsigned char>;

    CarefulRead(RemoteFiles& files, Operation& operation, std::string path,
                const RemoteFiles::ReadRules& rules, ContentSink sink = {});
    CarefulRead(const CarefulRead&) = delete;
    CarefulRead& operator=(const CarefulRead&) = delete;

    const std::string& path() const noexcept { return path_; }

    void ask_entry(sftp::InFlight& in_flight);
    boost::asio::awaitable<void> take_entry(sftp::InFlight& in_flight);
    void ask_open(sftp::InFlight& in_flight);
    boost::asio::awaitable<void> take_open(sftp::InFlight& in_flight);
    // The READs must be the last requests on the queue until `take_content` has taken them, for it sends
    // more as the replies come. `reserved`: the caller's requests before them that are still outstanding,
    // counted against the bound on requests in flight.
    void ask_content(sftp::InFlight& in_flight, std::size_t reserved = 0);
    boost::asio::awaitable<void> take_content(sftp::InFlight& in_flight);
    void ask_closing(sftp::InFlight& in_flight);
    boost::asio::awaitable<void> take_closing(sftp::InFlight& in_flight);

    // Once the queue is settled: the CLOSE of a handle left open (its CLOSE never sent). Its error becomes
    // `failure` only when nothing failed before.
    boost::asio::awaitable<void> close_left_open(std::exception_ptr& failure);

    // After `take_closing`: the bytes and the closing attributes.
    std::pair<Bytes, sftp::Attributes> result() &&;

private:
    RemoteFiles& files_;
    Operation& operation_;
    std::string path_;
    const RemoteFiles::ReadRules& rules_;
    ContentSink sink_;
    sftp::Attributes first_;
    std::optional<std::string> handle_;
    bool close_sent_ = false;
    std::optional<WholeReader> reader_;
    Bytes bytes_;
    sftp::Attributes closing_;
};

// Runs `body` with requests in flight of its own (see `with_in_flight`); then, once they are settled, the
// CLOSE of every handle that the reads in `reads` left open. The body's error wins over a close's.
using ReadsToClose = std::vector<std::optional<CarefulRead>*>;
template <class T, class Body>
boost::asio::awaitable<T> with_reads_closed(RemoteFiles& files, const ReadsToClose& reads, Body body) {
    std::exception_ptr failure;
    std::optional<T> result;
    try {
        result.emplace(co_await with_in_flight<T>(files, std::move(body)));
    } catch (...) {
        failure = std::current_exception();
    }
    for (auto* read : reads)
        if (*read)
            co_await (*read)->close_left_open(failure);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

// Takes the reply to a CLOSE: anything but a status OK retires the SFTP session, a handle the server may
// still hold open leaving it in doubt; the error becomes `failure` only when nothing failed before.
void judge_close(RemoteFiles& files, sftp::Reply reply, std::exception_ptr& failure);

} // namespace tolvane::connection_core::files
