/*
 * Moves a whole file over SFTP with many requests outstanding at once. For a read, `WholeReader`
 * sends what `WholeRead::fresh` offers and hands each reply to `take`, which puts the data in
 * offset order and may give back a remainder to request. Replies carry no offset here: they are
 * matched to pieces purely by the order of sending, so `asked_` must mirror the READs outstanding.
 * `write_pieces` keeps the same bound for WRITEs, and `settle` deals with what a failed run left
 * behind.
 */
#include "whole_file.hpp"

#include "guarded.hpp"
#include "tolvane/common/error.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace tolvane::connection_core::files {

namespace asio = boost::asio;

namespace {

// The cast makes the product 64-bit: 64 requests of 32 KiB give 2 MiB.
constexpr std::uint64_t kWindowBytes = std::uint64_t(kRequestsInFlight) * kRequestBytes;

} // namespace

// A failure that leaves the SFTP session in doubt retires it, and what is outstanding no longer matters;
// otherwise the outstanding replies are waited for, so that nothing of this run is still under way when
// the session goes on.
asio::awaitable<void> settle(sftp::InFlight& in_flight, RemoteFiles& files,
                             const std::exception_ptr& failure) {
    if (files.is_closed() || sftp::holds_transport_failure(failure) || sftp::is_cancellation(failure)) {
        files.retire();
        co_return;
    }
    while (!in_flight.empty()) {
        try {
            co_await in_flight.next();
        } catch (const sftp::ClientError& e) {
            // Other errors concern a single request and are dropped, since the caller rethrows the
            // first failure.
            if (e.is_transport_failure()) {
                files.retire();
                co_return;
            }
        }
    }
}

// ---- WholeRead ----

WholeRead::WholeRead(std::uint64_t expected, std::size_t limit, const WholeReadMessages& messages,
                     ContentSink sink)
    : expected_(expected)
    , limit_(limit)
    , messages_(messages)
    , sink_(std::move(sink)) {
    // The expected size is only a hint from the file's attributes, so `limit` caps what is
    // reserved for it.
    bytes_.reserve(std::min<std::uint64_t>(expected, limit));
}

std::optional<Piece> WholeRead::fresh(std::size_t in_flight) {
    if (end_ || in_flight >= kRequestsInFlight)
        return std::nullopt;
    // The comparison is strict so that a piece starting exactly at the expected end is still asked
    // for: with 65536 expected, pieces start at 0, 32768 and 65536, and the last should meet the
    // end of file.
    if (next_ > std::max(expected_, seen_end_) || next_ >= bytes_.size() + kWindowBytes)
        return std::nullopt;
    Piece piece{next_, kRequestBytes};
    next_ += kRequestBytes;
    return piece;
}

std::optional<Piece> WholeRead::take(const Piece& piece, sftp::Reply reply) {
    if (auto* status = std::get_if<sftp::Status>(&reply); status && status->code == sftp::StatusCode::eof) {
        // Several pieces can meet the end. If 70000 bytes were expected but 40000 exist, the piece
        // at 65536 reports it first, then the remainder at 40000 lowers it.
        end_ = std::min(end_.value_or(piece.offset), piece.offset);
        check_end();
        return std::nullopt;
    }
    auto data = sftp::expect_data(std::move(reply)).bytes;
    // An empty reply would yield the same piece as its own remainder, and the read would ask for
    // it forever.
    if (data.empty())
        throw Error("Server returned an empty read without EOF");
    // Pieces never overlap only as long as no reply exceeds its request.
    if (data.size() > piece.length)
        throw sftp::ClientError::unexpected_behaviour("Server returned more data than requested");
    auto size = static_cast<std::uint32_t>(data.size());
    std::uint64_t end = piece.offset + size;
    if (end > limit_)
        throw Error(messages_.over_limit);
    seen_end_ = std::max(seen_end_, end);
    // Checked before `place`, so the sink is not given data past a known end.
    check_end();
    place(piece.offset, std::move(data));
    if (size < piece.length)
        return Piece{end, piece.length - size};
    return std::nullopt;
}

std::vector<unsigned char> WholeRead::finish() {
    // Every piece before the end was answered with data, so nothing is missing before it.
    if (!end_ || bytes_.size() != *end_ || !early_.empty())
        throw Error(messages_.changed_while_reading);
    return std::move(bytes_);
}

void WholeRead::place(std::uint64_t offset, std::vector<unsigned char> data) {
    // A short reply leaves a gap: if the piece at 0 brings 10000 bytes, the one at 32768 waits in
    // `early_` until the remainder has filled bytes 10000 to 32767.
    if (offset != bytes_.size()) {
        early_.emplace(offset, std::move(data));
        return;
    }
    append(data);
    for (auto it = early_.begin(); it != early_.end() && it->first == bytes_.size(); it = early_.erase(it))
        append(it->second);
}

void WholeRead::append(const std::vector<unsigned char>& data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    // The span points into `bytes_`, which a later append may reallocate, so it holds only during
    // the call.
    if (sink_)
        sink_(std::span<const unsigned char>(bytes_).last(data.size()));
}

// Data past an end of file: the file grew while it was read.
void WholeRead::check_end() const {
    if (end_ && seen_end_ > *end_)
        throw Error(messages_.changed_while_reading);
}

// ---- the requests ----

WholeReader::WholeReader(Operation& operation, const std::string& handle, std::uint64_t expected,
                         std::size_t limit, const WholeReadMessages& messages, ContentSink sink)
    : operation_(operation)
    , handle_(handle)
    , read_(expected, limit, messages, std::move(sink)) {}

void WholeReader::send(sftp::InFlight& in_flight, const Piece& piece) {
    operation_.check();
    in_flight.read(handle_, piece.offset, piece.length);
    asked_.push_back(piece);
}

void WholeReader::ask(sftp::InFlight& in_flight, std::size_t reserved) {
    while (auto piece = read_.fresh(asked_.size() + reserved))
        send(in_flight, *piece);
}

asio::awaitable<std::vector<unsigned char>> WholeReader::rest(sftp::InFlight& in_flight) {
    for (;;) {
        ask(in_flight);
        if (asked_.empty())
            co_return read_.finish();
        operation_.check();
        auto piece = asked_.front();
        asked_.pop_front();
        auto reply = co_await in_flight.next();
        // The remainder takes the slot just freed, ahead of any fresh piece, so the bound on
        // outstanding requests still holds.
        if (auto rest = read_.take(piece, std::move(reply)))
            send(in_flight, *rest);
    }
}

asio::awaitable<void> write_whole(RemoteFiles& files, Operation& operation, const std::string& handle,
                                  std::span<const unsigned char> bytes) {
    // `run_in_flight` keeps the result in an optional, which cannot hold void, hence `Done`.
    co_await with_in_flight<Done>(files, [&](sftp::InFlight& in_flight) -> asio::awaitable<Done> {
        co_await write_pieces(in_flight, operation, handle, bytes, [] {});
        co_return Done{};
    });
}

asio::awaitable<void> write_pieces(sftp::InFlight& in_flight, Operation& operation, const std::string& handle,
                                   std::span<const unsigned char> bytes, const std::function<void()>& after) {
    std::size_t next = 0;
    std::size_t writes = 0; // sent and not yet taken
    bool followed = false;
    for (;;) {
        while (next < bytes.size() && writes < kRequestsInFlight) {
            operation.check();
            // The last piece may be shorter: 70000 bytes go out as 32768, 32768 and 4464.
            auto piece = bytes.subspan(next, std::min<std::size_t>(kRequestBytes, bytes.size() - next));
            in_flight.write(handle, next, piece);
            next += piece.size();
            ++writes;
        }
        // Empty input passes here on the first turn, so `after` still runs; `followed` stops later
        // turns from calling it again.
        if (next == bytes.size() && !followed) {
            followed = true;
            after();
        }
        if (writes == 0)
            co_return;
        operation.check();
        // Only WRITEs are counted, so the loop ends before it would take a reply to what `after`
        // sent.
        sftp::expect_ok(co_await in_flight.next());
        --writes;
    }
}

} // namespace tolvane::connection_core::files
