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
#define TOLVANE_CURL_BIND(name) bind(handle, lib.name, "curl_" #name, failure);
    TOLVANE_CURL_FUNCTIONS(TOLVANE_CURL_BIND)
#undef TOLVANE_CURL_BIND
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
