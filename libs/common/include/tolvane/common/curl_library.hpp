#pragma once

#include <curl/curl.h>
#include <type_traits>

// libcurl, loaded the first time an exchange or an address needs it instead of with the program: the
// libraries it brings in (GnuTLS, Nettle, OpenLDAP, SASL, librtmp, libssh2 and more) cost every launch
// several milliseconds of relocations and constructors, and the window's first frame needs no HTTP.
// Call the functions below in place of libcurl's own; its types and constants are used as they are.
namespace tolvane::curl {

struct Library {
    decltype(&::curl_global_init_mem) global_init_mem;
    decltype(&::curl_free) free;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_wakeup) multi_wakeup;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_strerror) url_strerror;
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
