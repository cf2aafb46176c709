// The careful read of a whole remote file, shared by the text editor and the transfers: the file's
// attributes are compared before it is opened, once open, and after the last byte, so a file that changed
// meanwhile is never taken for what the server holds.
#include "guarded.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/files/text_rules.hpp"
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

// The steps with the file open: the content and the closing attributes.
asio::awaitable<std::pair<Bytes, sftp::Attributes>>
read_open(RemoteFiles& files, Operation& operation, const std::string& path, const std::string& handle,
          const sftp::Attributes& first, const RemoteFiles::ReadRules& rules) {
    auto& raw = files.raw();
    auto opened = sftp::expect_attrs(co_await raw.fstat(handle));
    rules.acceptable(opened, rules.limit);
    if (!same_text_attrs(first, opened))
        throw Error(rules.changed_while_opening);
    auto bytes = co_await read_whole(files, operation, handle, *opened.size, rules.limit,
                                     {rules.over_limit, rules.changed_while_reading});
    auto closing = sftp::expect_attrs(co_await raw.fstat(handle));
    auto again = sftp::expect_attrs(co_await raw.lstat(path));
    rules.acceptable(again, rules.limit);
    if (!same_text_attrs(first, closing) || !same_text_attrs(closing, again) || !closing.size ||
        *closing.size != bytes.size())
        throw Error(rules.changed_while_reading);
    if (rules.text)
        decode_text(as_text(bytes));
    co_return std::pair{std::move(bytes), std::move(closing)};
}

} // namespace

asio::awaitable<std::pair<Bytes, sftp::Attributes>>
RemoteFiles::careful_read(Operation& operation, const std::string& path, const ReadRules& rules) {
    if (rules.check_first)
        operation.check();
    auto first = sftp::expect_attrs(co_await raw_->lstat(path));
    rules.acceptable(first, rules.limit);
    auto handle = sftp::expect_handle(co_await raw_->open_file(path, sftp::kOpenRead)).bytes;
    using Read = std::pair<Bytes, sftp::Attributes>;
    co_return co_await with_handle<Read>(*this, std::move(handle),
                                         [&](const std::string& h) -> asio::awaitable<Read> {
                                             return read_open(*this, operation, path, h, first, rules);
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
    auto [bytes, attrs] = co_await careful_read(operation, path, rules);
    co_return std::pair{std::string(as_text(bytes)), std::move(attrs)};
}

asio::awaitable<std::pair<Bytes, sftp::Attributes>>
RemoteFiles::transfer_snapshot(Operation& operation, const std::string& path, std::size_t limit) {
    const ReadRules rules{limit,
                          true,
                          regular_transfer_attrs,
                          "Remote file changed while opening; retry",
                          "File exceeds this operation's download limit",
                          "Remote file changed while reading; retry",
                          false};
    co_return co_await careful_read(operation, path, rules);
}

} // namespace tolvane::connection_core::files
