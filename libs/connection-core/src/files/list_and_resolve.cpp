// Directory listing and path resolution, each one file operation under the gate.
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"

namespace tolvane::connection_core::files {

namespace asio = boost::asio;

namespace {

bool acceptable_name(const std::string& name) {
    return name.size() <= kMaxFileName && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Reads pages until the end of the directory, the entry bound or a failure; the handle stays open. The
// names listed that were not valid UTF-8 go into `undecodable` as they were decoded.
asio::awaitable<Listing> read_pages(sftp::Client& raw, Operation& operation, const std::string& handle,
                                    std::vector<std::string>& undecodable) {
    Listing listing;
    for (std::size_t pages = 1;; ++pages) {
        operation.check();
        if (pages > kListingPages)
            throw Error("Directory page budget exceeded");
        auto reply = co_await raw.readdir(handle);
        if (auto* status = std::get_if<sftp::Status>(&reply); status && status->code == sftp::StatusCode::eof)
            break;
        auto names = sftp::expect_names(std::move(reply));
        for (auto& entry : names.entries) {
            if (entry.filename == "." || entry.filename == "..")
                continue;
            if (!acceptable_name(entry.filename))
                throw Error("Invalid filename received");
            if (listing.entries.size() == kListingEntries) {
                listing.truncated = true;
                co_return listing;
            }
            if (!entry.exact)
                undecodable.push_back(entry.filename);
            listing.entries.push_back(Entry::from(std::move(entry.filename), entry.attrs));
        }
    }
    co_return listing;
}

} // namespace

// The gate is taken before the operation starts and released after it ended (locals go in reverse).
asio::awaitable<Listing> RemoteFiles::list(std::string path) {
    check_exact(path);
    auto self = shared_from_this();
    auto gate = co_await gate_.lock();
    refuse_if_unanswered();
    Operation operation(self);
    std::exception_ptr failure;
    Listing listing;
    try {
        auto handle = sftp::expect_handle(co_await raw_->opendir(path)).bytes;
        try {
            std::vector<std::string> undecodable;
            listing = co_await read_pages(*raw_, operation, handle, undecodable);
            sort_entries(listing.entries);
            undecodable_->record(path, std::move(undecodable));
        } catch (...) {
            failure = std::current_exception();
        }
        // The handle is closed whatever the pages did; their error wins over the close's.
        try {
            co_await close_handle(std::move(handle));
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    operation.complete_result(failure);
    if (failure)
        std::rethrow_exception(failure);
    co_return listing;
}

asio::awaitable<std::string> RemoteFiles::realpath(std::string path) {
    check_exact(path);
    auto self = shared_from_this();
    auto gate = co_await gate_.lock();
    refuse_if_unanswered();
    Operation operation(self);
    std::exception_ptr failure;
    std::string resolved;
    try {
        operation.check();
        auto names = sftp::expect_names(co_await raw_->realpath(path));
        if (names.entries.size() != 1)
            throw Error("Server returned an ambiguous remote path");
        if (!names.entries.front().exact)
            throw Error(kUndecodableName);
        resolved = std::move(names.entries.front().filename);
        check_path(resolved);
        if (!is_canonical_path(resolved))
            throw Error("Server did not return a canonical absolute path");
        // STAT follows a symbolic link to what it names.
        auto attrs = sftp::expect_attrs(co_await raw_->stat(resolved));
        if (!attrs.is_directory())
            throw Error("Remote path is not a directory");
    } catch (...) {
        failure = std::current_exception();
    }
    operation.complete_result(failure);
    if (failure)
        std::rethrow_exception(failure);
    co_return resolved;
}

} // namespace tolvane::connection_core::files
