#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::connection_core::files {

// The refusal of a path that names an entry only by its decoded form.
inline constexpr const char* kUndecodableName = "This name is not valid UTF-8 on the server and cannot be "
                                                "named exactly; rename it in the terminal first.";

// How many such names a session remembers; the directories listed longest ago are forgotten first.
inline constexpr std::size_t kRememberedUndecodableNames = 4096;

// The entries that listings met with names that are not valid UTF-8. Their names reach the interface with
// U+FFFD in place of the bytes that could not be decoded, and that decoded form, sent back, names another
// path: a different file when the server holds one of that name. Every file operation asks here first.
class UndecodableNames {
public:
    // What a listing of `directory` found, replacing what an earlier listing of it did.
    void record(std::string_view directory, std::vector<std::string> names);

    // Whether `path`, or a directory on the way to it, is one of the names recorded.
    bool reaches_one(std::string_view path) const;

    // Fails with kUndecodableName when `reaches_one(path)`.
    void refuse(std::string_view path) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::string>, std::less<>> by_directory_;
    std::deque<std::string> listed_; // the directories of `by_directory_`, oldest first
    std::size_t count_ = 0;
};

} // namespace tolvane::connection_core::files
