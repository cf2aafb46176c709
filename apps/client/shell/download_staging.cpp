/*
 * Stages a download in a private folder beside its target, then renames it into place; success,
 * failure and destruction all end in the same cleanup.
 */
#include "download_staging.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::shell {

namespace {

std::string system_text() {
    return std::strerror(errno);
}

} // namespace

StagedDownload::StagedDownload(std::filesystem::path target)
    : target_(std::move(target)) {
    std::filesystem::path parent = target_.parent_path();
    if (parent.empty())
        parent = ".";
    // mkdtemp replaces the six X characters in this buffer, so afterwards it holds the real folder
    // name.
    std::string pattern = (parent / ".tolvane-download-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw Error(format("{} at path \"{}\"", system_text(), parent.string()));
    folder_ = pattern;
    staged_file_ = folder_ / target_.filename();
}

StagedDownload::~StagedDownload() {
    discard();
}

void StagedDownload::complete() {
    // The mode is set before the rename, so the file never appears at the target with wider
    // permissions.
    if (::chmod(staged_file_.c_str(), 0600) != 0 || ::rename(staged_file_.c_str(), target_.c_str()) != 0) {
        // Taken before the cleanup, whose own system calls may overwrite errno.
        std::string why = system_text();
        discard();
        throw Error(format("{} at path \"{}\"", why, target_.string()));
    }
    discard();
}

void StagedDownload::discard() noexcept {
    // An empty path means already discarded, which makes the destructor harmless after complete().
    if (folder_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
}

} // namespace tolvane::shell
