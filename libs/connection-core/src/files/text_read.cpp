// Reading a remote text file with its revision: the path resolved and every component from the root
// looked at, the content read carefully, and the path resolved again, so the text is the one the path names.
#include "guarded.hpp"
#include "revision.hpp"
#include "text_rules.hpp"
#include "tolvane/common/error.hpp"
#include "whole_file.hpp"

namespace tolvane::connection_core::files {

namespace asio = boost::asio;

asio::awaitable<std::string> RemoteFiles::text_path(Operation& operation, const std::string& path) {
    operation.check();
    regular_text_attrs(sftp::expect_attrs(co_await raw_->lstat(path)));
    auto names = sftp::expect_names(co_await raw_->realpath(path));
    if (names.entries.size() != 1)
        throw Error("Server returned an ambiguous remote path");
    if (!names.entries.front().exact)
        throw Error(kUndecodableName);
    std::string canonical = std::move(names.entries.front().filename);
    check_path(canonical);
    if (canonical == "/" || !is_canonical_path(canonical))
        throw Error("Server did not return a canonical absolute path");
    // Every component from the root is looked at as itself, links not followed.
    std::size_t end = 0;
    while (end != std::string::npos) {
        end = canonical.find('/', end + 1);
        operation.check();
        auto attrs = sftp::expect_attrs(co_await raw_->lstat(canonical.substr(0, end)));
        if (end == std::string::npos)
            regular_text_attrs(attrs);
        else if (!attrs.is_directory() || attrs.is_symlink())
            throw Error("Remote parent changed type or became a symlink");
    }
    co_return canonical;
}

asio::awaitable<TextFile> RemoteFiles::read_text(std::string path) {
    check_exact(path);
    co_return co_await guarded<TextFile>([this, &path](Operation& operation) -> asio::awaitable<TextFile> {
        auto canonical = co_await text_path(operation, path);
        auto [bytes, attrs] = co_await text_snapshot(operation, canonical);
        auto text = decode_text(bytes);
        if (co_await text_path(operation, path) != canonical)
            throw Error("Remote path changed while reading; reopen the file");
        auto revision = text_revision(canonical, text, revision_attributes(attrs));
        co_return TextFile{std::move(canonical), std::move(text), std::move(revision)};
    });
}

} // namespace tolvane::connection_core::files
