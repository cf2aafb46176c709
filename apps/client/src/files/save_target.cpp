/*
 * Lets a save path through when it names nothing yet or a regular file, and throws otherwise.
 */
#include "tolvane/app/files/save_target.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/vault/storage_files.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tolvane::app::save_target {

void refuse_non_regular(const std::filesystem::path& path) {
    struct stat st {};
    // lstat judges a link itself, so even one to a regular file is refused.
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing parent folder also gives ENOENT and passes here.
        if (errno == ENOENT)
            return;
        vault::storage::files::fail_system(errno);
    }
    if (!S_ISREG(st.st_mode))
        throw Error("Choose a regular file, not a link or folder");
}

} // namespace tolvane::app::save_target
