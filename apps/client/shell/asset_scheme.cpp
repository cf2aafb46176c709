// Serves the embedded interface on the app's own scheme.
#include "shell.hpp"

#include <string>
#include <vector>

#ifdef TOLVANE_HAVE_ASSETS
#include "tolvane/assets/assets.hpp"
#endif

namespace tolvane::shell {

namespace {

struct Served {
    int status = 200;
    std::string content_type;
    std::string policy;
    std::string allow_origin;
    std::vector<std::uint8_t> body;
};

Served serve(std::string_view uri) {
#ifdef TOLVANE_HAVE_ASSETS
    assets::Response r = assets::serve_asset(uri);
    return Served{r.status, r.content_type, r.content_security_policy.value_or(""),
                  r.allow_origin.empty() ? std::string(kAppOrigin) : r.allow_origin, std::move(r.body)};
#else
    (void)uri;
    static constexpr std::string_view kPage =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tolvane SSH</title></head>"
        "<body><p>The interface was not built into this program.</p></body></html>";
    return Served{404, "text/html", "default-src 'self'; script-src 'self'", kAppOrigin,
                  std::vector<std::uint8_t>(kPage.begin(), kPage.end())};
#endif
}

void free_bytes(gpointer data) {
    delete static_cast<std::vector<std::uint8_t>*>(data);
}

} // namespace

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    Served served = serve(webkit_uri_scheme_request_get_uri(request));
    auto* body = new std::vector<std::uint8_t>(std::move(served.body));
    auto size = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_bytes, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", served.allow_origin.c_str());
    if (!served.policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", served.policy.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

} // namespace tolvane::shell
