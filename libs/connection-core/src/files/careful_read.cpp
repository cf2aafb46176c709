// The careful read of a whole remote file, shared by the text editor and the transfers: the file's
// attributes are compared before it is opened, once open, and after the last byte, so a file that changed
// meanwhile is never taken for what the server holds.
#include "careful_read.hpp"

#include "guarded.hpp"
#include "text_rules.hpp"
#include "tolvane/common/error.hpp"

namespace tolvane::connection_core::files {

namespace asio = boost::asio;

namespace {

using Bytes = std::vector<unsigned char>;

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Gives regular_text_attrs the signature the rules expect; the limit argument goes unused.
void text_acceptable(const sftp::Attributes& attrs, std::size_t) {
    regular_text_attrs(attrs);
}

} // namespace

// The rules are static, so the returned reference outlives any read that uses it. Unlike the
// transfer rules they skip the operation check before the first lstat and require the bytes to
// decode as text.
const RemoteFiles::ReadRules& text_read_rules() {
    static const RemoteFiles::ReadRules rules{kMaxText,
                                              false,
                                              text_acceptable,
                                              "Remote file changed while opening; retry reading",
                                              "Text editor limit is 1 MiB",
                                              "Remote file changed while reading; retry reading",
                                              true};
    return rules;
}

// A failed close always retires `files`, but its error is reported only when no earlier failure is
// stored.
void judge_close(RemoteFiles& files, sftp::Reply reply, std::exception_ptr& failure) {
    try {
        sftp::expect_ok(std::move(reply));
    } catch (const sftp::ClientError&) {
        files.retire();
        if (!failure)
            failure = std::current_exception();
    }
}

CarefulRead::CarefulRead(RemoteFiles& files, Operation& operation, std::string path,
                         const RemoteFiles::ReadRules& rules, ContentSink sink)
    : files_(files)
    , operation_(operation)
    , path_(std::move(path))
    , rules_(rules)
    , sink_(std::move(sink)) {}

// Each step is split in two: ask_ queues requests and take_ awaits their replies. Replies are
// taken in the order of the requests, so every take_ must mirror its ask_, and the steps must run
// in the order entry, open, content, closing.
void CarefulRead::ask_entry(sftp::InFlight& in_flight) {
    if (rules_.check_first)
        operation_.check();
    in_flight.lstat(path_);
}

asio::awaitable<void> CarefulRead::take_entry(sftp::InFlight& in_flight) {
    // These attributes are the reference that the later ones are compared with.
    first_ = sftp::expect_attrs(co_await in_flight.next());
    rules_.acceptable(first_, rules_.limit);
}

void CarefulRead::ask_open(sftp::InFlight& in_flight) {
    in_flight.open_file(path_, sftp::kOpenRead);
}

asio::awaitable<void> CarefulRead::take_open(sftp::InFlight& in_flight) {
    // From here on there is a remote handle to close, which close_left_open recognises by handle_
    // being set.
    handle_ = sftp::expect_handle(co_await in_flight.next()).bytes;
}

// The fstat goes out together with the first reads, which saves a round trip. Needs the handle
// from take_open and a size in first_, so the rules' `acceptable` must have refused attributes
// without one.
void CarefulRead::ask_content(sftp::InFlight& in_flight, std::size_t reserved) {
    operation_.check();
    in_flight.fstat(*handle_);
    reader_.emplace(operation_, *handle_, *first_.size, rules_.limit,
                    WholeReadMessages{rules_.over_limit, rules_.changed_while_reading}, sink_);
    reader_->ask(in_flight, reserved);
}

asio::awaitable<void> CarefulRead::take_content(sftp::InFlight& in_flight) {
    operation_.check();
    auto opened = sftp::expect_attrs(co_await in_flight.next());
    rules_.acceptable(opened, rules_.limit);
    // The path may have come to name another file between lstat and open; comparing the handle's
    // attributes with the first ones shows it before the rest of the content is awaited.
    if (!same_text_attrs(first_, opened))
        throw Error(rules_.changed_while_opening);
    bytes_ = co_await reader_->rest(in_flight);
}

void CarefulRead::ask_closing(sftp::InFlight& in_flight) {
    operation_.check();
    in_flight.fstat(*handle_);
    in_flight.lstat(path_);
    in_flight.close(*handle_);
    // Set as soon as the close is queued, so that close_left_open does not close the handle a
    // second time if a later step fails.
    close_sent_ = true;
}

// The attributes of the handle after the last byte and those of the path again must agree with the first
// ones and with the bytes read. An error of these checks wins over a failed close, which leaves the SFTP
// session in doubt.
asio::awaitable<void> CarefulRead::take_closing(sftp::InFlight& in_flight) {
    // All three replies are taken before any is judged, so a failed check leaves none of them
    // unread.
    auto closing = co_await in_flight.next();
    auto again = co_await in_flight.next();
    auto closed = co_await in_flight.next();
    std::exception_ptr failure;
    try {
        closing_ = sftp::expect_attrs(std::move(closing));
        auto path_attrs = sftp::expect_attrs(std::move(again));
        rules_.acceptable(path_attrs, rules_.limit);
        // The handle shows changes to the opened file, while the path shows a file put in its
        // place, which can leave the handle's attributes alone. The size must also match what was
        // read: 4000 bytes received for a size of 4096 is refused.
        if (!same_text_attrs(first_, closing_) || !same_text_attrs(closing_, path_attrs) || !closing_.size ||
            *closing_.size != bytes_.size())
            throw Error(rules_.changed_while_reading);
        // The decoded text is dropped; the call is there for the error it throws.
        if (rules_.text)
            decode_text(as_text(bytes_));
    } catch (...) {
        failure = std::current_exception();
    }
    judge_close(files_, std::move(closed), failure);
    if (failure)
        std::rethrow_exception(failure);
}

// Cleans up a read that stopped between opening the file and asking for the close; otherwise it
// does nothing. An error from the close is stored only if `failure` is still empty.
asio::awaitable<void> CarefulRead::close_left_open(std::exception_ptr& failure) {
    if (!handle_ || close_sent_)
        co_return;
    close_sent_ = true;
    try {
        co_await files_.close_handle(*handle_);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
}

// Moves the bytes and the closing attributes out, so it can be used once, and only after
// take_closing has filled in the attributes.
std::pair<Bytes, sftp::Attributes> CarefulRead::result() && {
    return {std::move(bytes_), std::move(closing_)};
}

// The steps one after another: the file costs four round trips besides its data.
asio::awaitable<std::pair<Bytes, sftp::Attributes>> RemoteFiles::careful_read(Operation& operation,
                                                                              const std::string& path,
                                                                              const ReadRules& rules,
                                                                              const ContentSink& sink) {
    std::optional<CarefulRead> read;
    read.emplace(*this, operation, path, rules, sink);
    // Holds the address of the optional, so `read` must stay alive until with_reads_closed has
    // finished.
    const ReadsToClose reads{&read};
    co_await with_reads_closed<Done>(*this, reads, [&](sftp::InFlight& in_flight) -> asio::awaitable<Done> {
        read->ask_entry(in_flight);
        co_await read->take_entry(in_flight);
        read->ask_open(in_flight);
        co_await read->take_open(in_flight);
        read->ask_content(in_flight);
        co_await read->take_content(in_flight);
        read->ask_closing(in_flight);
        co_await read->take_closing(in_flight);
        co_return Done{};
    });
    co_return std::move(*read).result();
}

// The limit is inclusive: with a limit of 1000 a file of 1000 bytes passes and one of 1001 is
// refused. A file whose size the server does not give is refused too.
void regular_transfer_attrs(const sftp::Attributes& attrs, std::size_t limit) {
    if (!attrs.is_regular() || attrs.is_symlink())
        throw Error("Transfer requires a regular file; symlinks are not supported");
    if (!attrs.size || *attrs.size > limit)
        throw Error("File exceeds this operation's download limit");
}

asio::awaitable<std::pair<std::string, sftp::Attributes>>
RemoteFiles::text_snapshot(Operation& operation, const std::string& path) {
    // A named local, because careful_read takes the sink by reference and uses it across
    // suspensions.
    const ContentSink none;
    auto [bytes, attrs] = co_await careful_read(operation, path, text_read_rules(), none);
    co_return std::pair{std::string(as_text(bytes)), std::move(attrs)};
}

asio::awaitable<std::pair<Bytes, sftp::Attributes>>
RemoteFiles::transfer_snapshot(Operation& operation, const std::string& path, std::size_t limit) {
    const ContentSink none;
    co_return co_await transfer_snapshot(operation, path, limit, none);
}

asio::awaitable<std::pair<Bytes, sftp::Attributes>> RemoteFiles::transfer_snapshot(Operation& operation,
                                                                                   const std::string& path,
                                                                                   std::size_t limit,
                                                                                   const ContentSink& sink) {
    // The rules live in this frame, which stays alive while careful_read is awaited. The limit is
    // used twice, in the attribute test and again by the reader while content arrives.
    const ReadRules rules{limit,
                          true,
                          regular_transfer_attrs,
                          "Remote file changed while opening; retry",
                          "File exceeds this operation's download limit",
                          "Remote file changed while reading; retry",
                          false};
    co_return co_await careful_read(operation, path, rules, sink);
}

} // namespace tolvane::connection_core::files
