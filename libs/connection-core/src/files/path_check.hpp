#pragma once

// The check of an editable path with its requests sent together.
#include "careful_read.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::connection_core::files {

// The path check of `RemoteFiles::text_path`: the path's own entry a regular file, its REALPATH one
// canonical absolute path, and every component of that path from the root a real directory but the last,
// a regular file, links not followed. Its LSTAT, its REALPATH and the LSTATs of the components of
// `expected` (the canonical path the server should answer with, when the caller knows one) go out
// together; when the server answers with another path, that one's components are looked at in a turn of
// their own. Either way the answer is judged as a whole, in the order of the requests, and only the
// components of the path the server answered with count.
class PathCheck {
public:
    PathCheck(RemoteFiles& files, Operation& operation, std::string path,
              std::optional<std::string> expected);
    PathCheck(const PathCheck&) = delete;
    PathCheck& operator=(const PathCheck&) = delete;

    // `expected` for a path already in canonical form: the path itself.
    static std::optional<std::string> canonical_form(const std::string& path);

    void ask(sftp::InFlight& in_flight);
    // The canonical path, or the first refusal.
    boost::asio::awaitable<std::string> take(sftp::InFlight& in_flight);

private:
    boost::asio::awaitable<std::string> take_canonical(sftp::InFlight& in_flight);
    boost::asio::awaitable<void> walk(std::vector<std::string> rest);

    RemoteFiles& files_;
    Operation& operation_;
    std::string path_;
    std::optional<std::string> expected_;
    std::size_t components_asked_ = 0; // LSTATs of `expected_`'s components sent with the REALPATH
};

// The components of a canonical path as the prefixes from the root, the path itself last.
std::vector<std::string> component_prefixes(const std::string& canonical);

// The judgement of one component's LSTAT: `last` is the path itself.
void judge_component(sftp::Reply reply, bool last);

// The path check `check`, asked already on `in_flight`, then the careful read of the file it names as far
// as its open handle, in `read`: the file's LSTAT goes out with the check when the caller `expected` the
// path the server names, else once that is known. `judge_path` judges the canonical path before the
// file's entry is.
boost::asio::awaitable<void> open_checked(RemoteFiles& files, Operation& operation, sftp::InFlight& in_flight,
                                          PathCheck& check, std::optional<std::string> expected,
                                          std::optional<CarefulRead>& read, std::string& canonical,
                                          const std::function<void(const std::string&)>& judge_path);

} // namespace tolvane::connection_core::files
