// Reading a remote text file with its revision: the path resolved and every component from the root
// looked at, the content read carefully, and the path resolved again, so the text is the one the path names.
#include "careful_read.hpp"
#include "guarded.hpp"
#include "path_check.hpp"
#include "revision.hpp"
#include "text_rules.hpp"
#include "tolvane/common/error.hpp"
#include "whole_file.hpp"

namespace tolvane::connection_core::files {

namespace asio = boost::asio;

// Four round trips besides the data for a path the server names as it stands: the path check with the
// file's own LSTAT, the OPEN, the FSTAT with the READs, and the closing checks with the second path check.
asio::awaitable<TextFile> RemoteFiles::read_text(std::string path) {
    check_exact(path);
    co_return co_await guarded<TextFile>([this, &path](Operation& operation) -> asio::awaitable<TextFile> {
        std::optional<CarefulRead> read;
        const ReadsToClose reads{&read};
        co_return co_await with_reads_closed<TextFile>(
            *this, reads, [&](sftp::InFlight& in_flight) -> asio::awaitable<TextFile> {
                auto expected = PathCheck::canonical_form(path);
                PathCheck check(*this, operation, path, expected);
                check.ask(in_flight);
                std::string canonical;
                co_await open_checked(*this, operation, in_flight, check, expected, read, canonical,
                                      [](const std::string&) {});
                read->ask_content(in_flight);
                co_await read->take_content(in_flight);
                read->ask_closing(in_flight);
                PathCheck again(*this, operation, path, canonical);
                again.ask(in_flight);
                co_await read->take_closing(in_flight);
                auto [bytes, attrs] = std::move(*read).result();
                auto text = decode_text({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
                if (co_await again.take(in_flight) != canonical)
                    throw Error("Remote path changed while reading; reopen the file");
                auto revision = text_revision(canonical, text, revision_attributes(attrs));
                co_return TextFile{std::move(canonical), std::move(text), std::move(revision)};
            });
    });
}

} // namespace tolvane::connection_core::files
