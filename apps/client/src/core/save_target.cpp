/*
 * Runs the native save dialog off the calling coroutine and checks the chosen path before a save
 * replaces what is there.
 */
#include "tolvane/app/core/save_target.hpp"

#include "tolvane/common/async/blocking.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/vault/storage_files.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace tolvane::app::save_target {

Awaitable<std::optional<std::filesystem::path>>
choose(AppHandle& app, async::Runtime::blocking_executor_type pool, DialogRequest request) {
    auto job = [&app, request = std::move(request)] {
        return app.dialogs().save_file(request);
    };
    try {
        co_return co_await async::run_blocking(pool, std::move(job));
    } catch (const Error& e) {
        // The cause stays attached, while the page's reply shows the outermost sentence only.
        throw Error("The Save dialog could not be opened", e);
    } catch (...) {
        throw Error("The Save dialog could not be opened");
    }
}

void refuse_non_regular(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at a link itself, so a link to a regular file is refused too.
    if (::lstat(path.c_str(), &st) != 0) {
        // A new file name is the usual case.
        if (errno == ENOENT)
            return;
        vault::storage::files::fail_system(errno);
    }
    if (!S_ISREG(st.st_mode))
        throw Error("Choose a regular file, not a link or folder");
}

} // namespace tolvane::app::save_target
