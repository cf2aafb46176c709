#include "web_process_confinement.hpp"

#include <ftw.h>
#include <sys/stat.h>

namespace tolvane::shell {

namespace {

int drop_group_and_other(const char* path, const struct stat* st, int kind, struct FTW*) {
    if (kind != FTW_SL && kind != FTW_SLN && (st->st_mode & 077) != 0)
        ::chmod(path, st->st_mode & 07700);
    return 0;
}

} // namespace

void make_owner_only(const std::filesystem::path& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            ::nftw(dir.c_str(), drop_group_and_other, 16, FTW_PHYS);
        return;
    }
    std::filesystem::path partial;
    for (const std::filesystem::path& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0)
            ::chmod(partial.c_str(), 0700);
    }
}

} // namespace tolvane::shell
