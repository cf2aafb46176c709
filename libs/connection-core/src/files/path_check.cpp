#include "path_check.hpp"

#include "careful_read.hpp"
#include "guarded.hpp"
#include "text_rules.hpp"
#include "tolvane/common/error.hpp"
#include "whole_file.hpp"

namespace tolvane::connection_core::files {

namespace asio = boost::asio;

namespace {

// The most component LSTATs sent with the REALPATH; a deeper path's others go in the next turn, with at
// most this many outstanding, so that the check stays well within the bound on requests in flight.
constexpr std::size_t kComponentsAtOnce = 30;

} // namespace

std::vector<std::string> component_prefixes(const std::string& canonical) {
    std::vector<std::string> out;
    std::size_t end = 0;
    while (end != std::string::npos) {
        end = canonical.find('/', end + 1);
        out.push_back(canonical.substr(0, end));
    }
    return out;
}

void judge_component(sftp::Reply reply, bool last) {
    auto attrs = sftp::expect_attrs(std::move(reply));
    if (last)
        regular_text_attrs(attrs);
    else if (!attrs.is_directory() || attrs.is_symlink())
        throw Error("Remote parent changed type or became a symlink");
}

PathCheck::PathCheck(RemoteFiles& files, Operation& operation, std::string path,
                     std::optional<std::string> expected)
    : files_(files)
    , operation_(operation)
    , path_(std::move(path))
    , expected_(std::move(expected)) {}

std::optional<std::string> PathCheck::canonical_form(const std::string& path) {
    if (path == "/" || !is_canonical_path(path))
        return std::nullopt;
    return path;
}

void PathCheck::ask(sftp::InFlight& in_flight) {
    operation_.check();
    in_flight.lstat(path_);
    in_flight.realpath(path_);
    if (!expected_)
        return;
    auto prefixes = component_prefixes(*expected_);
    for (; components_asked_ < prefixes.size() && components_asked_ < kComponentsAtOnce;
         ++components_asked_) {
        operation_.check();
        in_flight.lstat(prefixes[components_asked_]);
    }
}

asio::awaitable<std::string> PathCheck::take(sftp::InFlight& in_flight) {
    auto canonical = co_await take_canonical(in_flight);
    bool as_expected = expected_ && canonical == *expected_;
    auto prefixes = component_prefixes(canonical);
    std::size_t judged = 0;
    for (std::size_t i = 0; i < components_asked_; ++i) {
        auto reply = co_await in_flight.next();
        // The components of another path than the one answered tell nothing.
        if (as_expected)
            judge_component(std::move(reply), ++judged == prefixes.size());
    }
    if (judged < prefixes.size())
        co_await walk({prefixes.begin() + static_cast<std::ptrdiff_t>(judged), prefixes.end()});
    co_return canonical;
}

asio::awaitable<std::string> PathCheck::take_canonical(sftp::InFlight& in_flight) {
    regular_text_attrs(sftp::expect_attrs(co_await in_flight.next()));
    auto names = sftp::expect_names(co_await in_flight.next());
    if (names.entries.size() != 1)
        throw Error("Server returned an ambiguous remote path");
    if (!names.entries.front().exact)
        throw Error(kUndecodableName);
    std::string canonical = std::move(names.entries.front().filename);
    check_path(canonical);
    if (canonical == "/" || !is_canonical_path(canonical))
        throw Error("Server did not return a canonical absolute path");
    co_return canonical;
}

// The components not looked at yet, the path itself last, on a queue of their own: the caller's queue
// may hold other requests behind the check's.
asio::awaitable<void> PathCheck::walk(std::vector<std::string> rest) {
    co_await run_in_flight<Done>(files_, [&](sftp::InFlight& own) -> asio::awaitable<Done> {
        std::size_t sent = 0;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            for (; sent < rest.size() && own.size() < kComponentsAtOnce; ++sent) {
                operation_.check();
                own.lstat(rest[sent]);
            }
            judge_component(co_await own.next(), i + 1 == rest.size());
        }
        co_return Done{};
    });
}

asio::awaitable<std::string> RemoteFiles::text_path(Operation& operation, const std::string& path) {
    PathCheck check(*this, operation, path, PathCheck::canonical_form(path));
    co_return co_await with_in_flight<std::string>(
        *this, [&](sftp::InFlight& in_flight) -> asio::awaitable<std::string> {
            check.ask(in_flight);
            co_return co_await check.take(in_flight);
        });
}

asio::awaitable<void> open_checked(RemoteFiles& files, Operation& operation, sftp::InFlight& in_flight,
                                   PathCheck& check, std::optional<std::string> expected,
                                   std::optional<CarefulRead>& read, std::string& canonical,
                                   const std::function<void(const std::string&)>& judge_path) {
    // The file's own LSTAT goes out with the path check when the path the server will name is known.
    if (expected) {
        read.emplace(files, operation, *expected, text_read_rules());
        read->ask_entry(in_flight);
    }
    canonical = co_await check.take(in_flight);
    judge_path(canonical);
    if (read && read->path() != canonical) {
        co_await in_flight.next(); // the entry of another path than the file's
        read.reset();
    }
    if (!read) {
        read.emplace(files, operation, canonical, text_read_rules());
        read->ask_entry(in_flight);
    }
    co_await read->take_entry(in_flight);
    read->ask_open(in_flight);
    co_await read->take_open(in_flight);
}

} // namespace tolvane::connection_core::files
