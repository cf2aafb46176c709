#include "tolvane/common/curl_library.hpp"

#include "tolvane/common/error.hpp"

#include <dlfcn.h>
#include <string>

namespace tolvane::curl {
namespace {

// The run-time name of the library the build's headers belong to (libcurl4, the OpenSSL flavour).
constexpr char kSoname[] = "libcurl.so.4";

struct Loaded {
    Library library{};
    std::string failure;
};

template <typename Function> void bind(void* handle, Function& slot, const char* name, std::string& failure) {
    slot = reinterpret_cast<Function>(dlsym(handle, name));
    if (slot == nullptr && failure.empty())
        failure = std::string("The HTTP library ") + kSoname + " has no " + name;
}

Loaded load() {
    Loaded loaded;
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        loaded.failure = std::string("The HTTP library ") + kSoname + " could not be loaded" +
                         (reason != nullptr ? std::string(": ") + reason : std::string());
        return loaded;
    }
    // Kept loaded for the life of the process: its handles and global state live as long.
    Library& lib = loaded.library;
    std::string& failure = loaded.failure;
    bind(handle, lib.global_init_mem, "curl_global_init_mem", failure);
    bind(handle, lib.free, "curl_free", failure);
    bind(handle, lib.slist_append, "curl_slist_append", failure);
    bind(handle, lib.slist_free_all, "curl_slist_free_all", failure);
    bind(handle, lib.easy_init, "curl_easy_init", failure);
    bind(handle, lib.easy_cleanup, "curl_easy_cleanup", failure);
    bind(handle, lib.easy_setopt, "curl_easy_setopt", failure);
    bind(handle, lib.easy_getinfo, "curl_easy_getinfo", failure);
    bind(handle, lib.multi_init, "curl_multi_init", failure);
    bind(handle, lib.multi_cleanup, "curl_multi_cleanup", failure);
    bind(handle, lib.multi_setopt, "curl_multi_setopt", failure);
    bind(handle, lib.multi_add_handle, "curl_multi_add_handle", failure);
    bind(handle, lib.multi_remove_handle, "curl_multi_remove_handle", failure);
    bind(handle, lib.multi_perform, "curl_multi_perform", failure);
    bind(handle, lib.multi_poll, "curl_multi_poll", failure);
    bind(handle, lib.multi_wakeup, "curl_multi_wakeup", failure);
    bind(handle, lib.multi_info_read, "curl_multi_info_read", failure);
    bind(handle, lib.url, "curl_url", failure);
    bind(handle, lib.url_cleanup, "curl_url_cleanup", failure);
    bind(handle, lib.url_get, "curl_url_get", failure);
    bind(handle, lib.url_set, "curl_url_set", failure);
    bind(handle, lib.url_strerror, "curl_url_strerror", failure);
    return loaded;
}

} // namespace

const Library& library() {
    static const Loaded loaded = load();
    if (!loaded.failure.empty())
        throw Error(loaded.failure);
    return loaded.library;
}

} // namespace tolvane::curl
