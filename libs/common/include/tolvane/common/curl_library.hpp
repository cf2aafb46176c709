#pragma once

#include <curl/curl.h>
#include <type_traits>

// libcurl, loaded the first time an exchange or an address needs it instead of with the program: the
// libraries it brings in (GnuTLS, Nettle, OpenLDAP, SASL, librtmp, libssh2 and more) cost every launch
// several milliseconds of relocations and constructors, and the window's first frame needs no HTTP.
// Call the functions below in place of libcurl's own; its types and constants are used as they are.
namespace tolvane::curl {

// The libcurl functions called through the loaded library, each by its name without "curl_": one list for
// the table below and for the loader, so no function can be declared and left unbound.
#define TOLVANE_CURL_FUNCTIONS(X)                                                                            \
    X(global_init_mem)                                                                                       \
    X(free)                                                                                                  \
    X(slist_append)                                                                                          \
    X(slist_free_all)                                                                                        \
    X(easy_init)                                                                                             \
    X(easy_cleanup)                                                                                          \
    X(easy_setopt)                                                                                           \
    X(easy_getinfo)                                                                                          \
    X(multi_init)                                                                                            \
    X(multi_cleanup)                                                                                         \
    X(multi_setopt)                                                                                          \
    X(multi_add_handle)                                                                                      \
    X(multi_remove_handle)                                                                                   \
    X(multi_perform)                                                                                         \
    X(multi_poll)                                                                                            \
    X(multi_wakeup)                                                                                          \
    X(multi_info_read)                                                                                       \
    X(url)                                                                                                   \
    X(url_cleanup)                                                                                           \
    X(url_get)                                                                                               \
    X(url_set)                                                                                               \
    X(url_strerror)

struct Library {
#define TOLVANE_CURL_SLOT(name) decltype(&::curl_##name) name;
    TOLVANE_CURL_FUNCTIONS(TOLVANE_CURL_SLOT)
#undef TOLVANE_CURL_SLOT
};

// The library, loaded on the first call (thread-safe). Throws tolvane::Error, naming what failed, when it
// cannot be loaded; every later call throws the same.
const Library& library();

// libcurl's option calls take one value of the option's own type through a variable argument list, where an
// int read as a long is undefined: a number goes as a long or a curl_off_t.
template <typename Value>
constexpr bool kOptionValue =
    !std::is_integral_v<Value> || std::is_same_v<Value, long> || std::is_same_v<Value, curl_off_t>;

template <typename Value> CURLcode easy_setopt(CURL* easy, CURLoption option, Value value) {
    static_assert(kOptionValue<Value>, "libcurl's number options take a long or a curl_off_t");
    return library().easy_setopt(easy, option, value);
}
template <typename Value> CURLMcode multi_setopt(CURLM* multi, CURLMoption option, Value value) {
    static_assert(kOptionValue<Value>, "libcurl's number options take a long or a curl_off_t");
    return library().multi_setopt(multi, option, value);
}
template <typename Out> CURLcode easy_getinfo(CURL* easy, CURLINFO info, Out* out) {
    return library().easy_getinfo(easy, info, out);
}

} // namespace tolvane::curl
