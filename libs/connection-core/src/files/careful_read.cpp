// The careful read of a whole remote file, shared by the text editor and the transfers: the file's
// attributes are compared before it is opened, once open, and after the last byte, so a file that changed
// meanwhile is never taken for what the server holds.
#include "guarded.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/files/text_rules.hpp"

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

// The steps with the file open: gives the closing attributes, `bytes` holding the content.
asio::awaitable<sftp::Attributes> read_open(sftp::Client& raw, Operation& operation, const std::string& path,
                                            const std::string& handle, const sftp::Attributes& first,
                                            const RemoteFiles::ReadRules& rules, std::string& bytes) {
    auto opened = sftp::expect_attrs(co_await raw.fstat(handle));
    rules.acceptable(opened, rules.limit);
    if (!same_text_attrs(first, opened))
        throw Error(rules.changed_while_opening);
    for (;;) {
        operation.check();
        auto reply = co_await raw.read(handle, bytes.size(), kRequestBytes);
        if (auto* status = std::get_if<sftp::Status>(&reply); status && status->code == sftp::StatusCode::eof)
            break;
        auto data = sftp::expect_data(std::move(reply));
        if (data.bytes.empty())
            throw Error("Server returned an empty read without EOF");
        if (bytes.size() + data.bytes.size() > rules.limit)
            throw Error(rules.over_limit);
        bytes.append(reinterpret_cast<const char*>(data.bytes.data()), data.bytes.size());
    }
    auto closing = sftp::expect_attrs(co_await raw.fstat(handle));
    auto again = sftp::expect_attrs(co_await raw.lstat(path));
    rules.acceptable(again, rules.limit);
    if (!same_text_attrs(first, closing) || !same_text_attrs(closing, again) || !closing.size ||
        *closing.size != bytes.size())
        throw Error(rules.changed_while_reading);
    if (rules.text)
        decode_text(bytes);
    co_return closing;
}

} // namespace

asio::awaitable<std::pair<std::string, sftp::Attributes>>
RemoteFiles::careful_read(Operation& operation, const std::string& path, const ReadRules& rules) {
    if (rules.check_first)
        operation.check();
    auto first = sftp::expect_attrs(co_await raw_->lstat(path));
    rules.acceptable(first, rules.limit);
    auto handle = sftp::expect_handle(co_await raw_->open_file(path, sftp::kOpenRead)).bytes;
    std::exception_ptr failure;
    std::string bytes;
    sftp::Attributes closing;
    try {
        closing = co_await read_open(*raw_, operation, path, handle, first, rules, bytes);
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed whatever the read did; the read's error wins over the close's.
    try {
        co_await close_handle(std::move(handle));
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::pair{std::move(bytes), std::move(closing)};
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
    co_return co_await careful_read(operation, path, rules);
}

asio::awaitable<std::pair<std::vector<unsigned char>, sftp::Attributes>>
RemoteFiles::transfer_snapshot(Operation& operation, const std::string& path, std::size_t limit) {
    const ReadRules rules{limit,
                          true,
                          regular_transfer_attrs,
                          "Remote file changed while opening; retry",
                          "File exceeds this operation's download limit",
                          "Remote file changed while reading; retry",
                          false};
    auto [bytes, attrs] = co_await careful_read(operation, path, rules);
    co_return std::pair{std::vector<unsigned char>(bytes.begin(), bytes.end()), std::move(attrs)};
}

} // namespace tolvane::connection_core::files
