// The careful read of a whole remote file, shared by the text editor and the transfers: the file's
// attributes are compared before it is opened, once open, and after the last byte, so a file that changed
// meanwhile is never taken for what the server holds.
#include "guarded.hpp"
#include "text_rules.hpp"
#include "tolvane/common/error.hpp"
#include "whole_file.hpp"

namespace tolvane::connection_core::files {

namespace asio = boost::asio;

struct RemoteFiles::ReadRules {
    std::size_t limit;
    bool check_first; // an Operation::check before the first LSTAT
    void (*acceptable)(const sftp::Attributes&, std::size_t limit);
    const char* changed_while_opening;
    const char* over_limit;
    const char* changed_while_reading;
    bool text; // the bytes must be editable text
};

namespace {

using Bytes = std::vector<unsigned char>;

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The closing checks: the attributes of the handle after the last byte and those of the path again must
// agree with the first ones and with the bytes read; then the close itself. An error of the checks wins
// over a failed close, which leaves the SFTP session in doubt.
void check_closing(RemoteFiles& files, const sftp::Attributes& first, const Bytes& bytes, sftp::Reply closing,
                   sftp::Reply again, sftp::Reply closed, const RemoteFiles::ReadRules& rules,
                   sftp::Attributes& closing_attrs) {
    std::exception_ptr failure;
    try {
        closing_attrs = sftp::expect_attrs(std::move(closing));
        auto path_attrs = sftp::expect_attrs(std::move(again));
        rules.acceptable(path_attrs, rules.limit);
        if (!same_text_attrs(first, closing_attrs) || !same_text_attrs(closing_attrs, path_attrs) ||
            !closing_attrs.size || *closing_attrs.size != bytes.size())
            throw Error(rules.changed_while_reading);
        if (rules.text)
            decode_text(as_text(bytes));
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        sftp::expect_ok(std::move(closed));
    } catch (const sftp::ClientError&) {
        files.retire();
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The steps with the file open, each group of requests sent together so that the file costs a round trip
// for the FSTAT and its first data, and one for the closing checks and the close: the FSTAT goes out with
// the first READs, sized by the first attributes (their data counts only once the opened attributes agree
// with those); the closing FSTAT, the path's LSTAT and the CLOSE go out together after the last byte, and
// the server answers them in that order. `closed` is set once the CLOSE is sent.
asio::awaitable<std::pair<Bytes, sftp::Attributes>>
read_open(RemoteFiles& files, Operation& operation, const std::string& path, const std::string& handle,
          const sftp::Attributes& first, const RemoteFiles::ReadRules& rules, const ContentSink& sink,
          bool& closed) {
    using Read = std::pair<Bytes, sftp::Attributes>;
    co_return co_await with_in_flight<Read>(files, [&](sftp::InFlight& in_flight) -> asio::awaitable<Read> {
        operation.check();
        in_flight.fstat(handle);
        WholeReader reader(operation, handle, *first.size, rules.limit,
                           {rules.over_limit, rules.changed_while_reading}, sink);
        reader.ask(in_flight);
        operation.check();
        auto opened = sftp::expect_attrs(co_await in_flight.next());
        rules.acceptable(opened, rules.limit);
        if (!same_text_attrs(first, opened))
            throw Error(rules.changed_while_opening);
        auto bytes = co_await reader.rest(in_flight);

        operation.check();
        in_flight.fstat(handle);
        in_flight.lstat(path);
        in_flight.close(handle);
        closed = true;
        auto closing = co_await in_flight.next();
        auto again = co_await in_flight.next();
        auto close_reply = co_await in_flight.next();
        sftp::Attributes closing_attrs;
        check_closing(files, first, bytes, std::move(closing), std::move(again), std::move(close_reply),
                      rules, closing_attrs);
        co_return Read{std::move(bytes), std::move(closing_attrs)};
    });
}

} // namespace

asio::awaitable<std::pair<Bytes, sftp::Attributes>> RemoteFiles::careful_read(Operation& operation,
                                                                              const std::string& path,
                                                                              const ReadRules& rules,
                                                                              const ContentSink& sink) {
    if (rules.check_first)
        operation.check();
    // Nothing is opened before the path's own entry is known to be a regular file: opening a FIFO or a
    // device could stall the server or act on the device.
    auto first = sftp::expect_attrs(co_await raw_->lstat(path));
    rules.acceptable(first, rules.limit);
    auto handle = sftp::expect_handle(co_await raw_->open_file(path, sftp::kOpenRead)).bytes;
    using Read = std::pair<Bytes, sftp::Attributes>;
    co_return co_await with_handle_closed_inside<Read>(
        *this, std::move(handle), [&](const std::string& h, bool& closed) -> asio::awaitable<Read> {
            return read_open(*this, operation, path, h, first, rules, sink, closed);
        });
}

namespace {

void text_acceptable(const sftp::Attributes& attrs, std::size_t) {
    regular_text_attrs(attrs);
}

} // namespace

void regular_transfer_attrs(const sftp::Attributes& attrs, std::size_t limit) {
    if (!attrs.is_regular() || attrs.is_symlink())
        throw Error("Transfer requires a regular file; symlinks are not supported");
    if (!attrs.size || *attrs.size > limit)
        throw Error("File exceeds this operation's download limit");
}

asio::awaitable<std::pair<std::string, sftp::Attributes>>
RemoteFiles::text_snapshot(Operation& operation, const std::string& path) {
    static const ReadRules rules{kMaxText,
                                 false,
                                 text_acceptable,
                                 "Remote file changed while opening; retry reading",
                                 "Text editor limit is 1 MiB",
                                 "Remote file changed while reading; retry reading",
                                 true};
    const ContentSink none;
    auto [bytes, attrs] = co_await careful_read(operation, path, rules, none);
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
