/*
 * Keeps a bounded memory of names by directory, and refuses a path that runs through one of them.
 * `record` replaces what is held for a directory and drops the ones recorded longest ago when too
 * many names are held; `refuse` throws when `reaches_one` finds a recorded name in the path. The
 * map, the order of recording and the running count must agree, so they change together under one
 * mutex.
 */
#include "tolvane/connection_core/files/undecodable_names.hpp"

#include "tolvane/common/error.hpp"

#include <algorithm>

namespace tolvane::connection_core::files {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A directory as listings and paths both write it: without trailing slashes, except the root.
std::string_view directory_key(std::string_view directory) {
    while (directory.size() > 1 && directory.back() == '/')
        directory.remove_suffix(1);
    return directory;
}

} // namespace

void UndecodableNames::record(std::string_view directory, std::vector<std::string> names) {
    std::string key(directory_key(directory));
    std::lock_guard lock(mutex_);
    // A directory recorded again moves to the back as the newest; an empty `names` just forgets
    // it.
    if (auto found = by_directory_.find(key); found != by_directory_.end()) {
        count_ -= found->second.size();
        by_directory_.erase(found);
        listed_.erase(std::find(listed_.begin(), listed_.end(), key));
    }
    if (names.empty())
        return;
    // The set folds duplicates, so `count_` grows by distinct names only.
    std::set<std::string> kept(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    count_ += kept.size();
    by_directory_.emplace(key, std::move(kept));
    listed_.push_back(std::move(key));
    // The newest directory stays even when it exceeds the bound alone.
    while (count_ > kRememberedUndecodableNames && listed_.size() > 1) {
        auto oldest = by_directory_.find(listed_.front());
        count_ -= oldest->second.size();
        by_directory_.erase(oldest);
        listed_.pop_front();
    }
}

bool UndecodableNames::reaches_one(std::string_view path) const {
    // Every decoded form holds the replacement character; other paths need no look.
    if (path.find(kReplacement) == std::string_view::npos)
        return false;
    std::lock_guard lock(mutex_);
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;) {
        const std::size_t next = path.find('/', slash + 1);
        const std::string_view name = path.substr(
            slash + 1, next == std::string_view::npos ? std::string_view::npos : next - slash - 1);
        if (name.find(kReplacement) != std::string_view::npos) {
            // For "/a/b", "a" is looked up under "/" and "b" under "/a".
            auto found = by_directory_.find(directory_key(slash == 0 ? "/" : path.substr(0, slash)));
            if (found != by_directory_.end() && found->second.count(std::string(name)))
                return true;
        }
        slash = next;
    }
    return false;
}

void UndecodableNames::refuse(std::string_view path) const {
    if (reaches_one(path))
        throw Error(kUndecodableName);
}

} // namespace tolvane::connection_core::files
