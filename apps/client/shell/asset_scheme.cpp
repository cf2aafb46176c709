// Serves the embedded interface on the app's own scheme.
#include "main_thread.hpp"
#include "shell.hpp"
#include "tolvane/common/json.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifdef TOLVANE_HAVE_ASSETS
#include "tolvane/assets/assets.hpp"
#endif

namespace tolvane::shell {

namespace {

struct Served {
    int status = 200;
    std::string key; // the file served, empty without a built interface
    std::string content_type;
    std::string policy;
    std::string allow_origin;
    std::vector<std::uint8_t> body;
};

Served serve(std::string_view uri) {
#ifdef TOLVANE_HAVE_ASSETS
    assets::Response r = assets::serve_asset(uri);
    return Served{r.status,
                  std::move(r.key),
                  r.content_type,
                  r.content_security_policy.value_or(""),
                  r.allow_origin.empty() ? std::string(kAppOrigin) : r.allow_origin,
                  std::move(r.body)};
#else
    (void)uri;
    static constexpr std::string_view kPage =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tolvane SSH</title></head>"
        "<body><p>The interface was not built into this program.</p></body></html>";
    return Served{404,         "",
                  "text/html", "default-src 'self'; script-src 'self'",
                  kAppOrigin,  std::vector<std::uint8_t>(kPage.begin(), kPage.end())};
#endif
}

void free_bytes(gpointer data) {
    delete static_cast<std::vector<std::uint8_t>*>(data);
}

void finish(WebKitURISchemeRequest* request, Served served) {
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

constexpr std::string_view kPage = "/index.html";
// startup_status answers in a few milliseconds, which the page's request waits for on the main thread: a
// posted answer would wait behind the window's first frame. Unless a long vault operation holds the vault
// lock (a reload while a sync runs): then the answer is taken when it comes, and after a while the plain
// page goes, which shows the loading screen until it has the facts itself.
constexpr auto kStartupWaitHere = std::chrono::milliseconds(50);
constexpr guint kStartupWaitMs = 1000;

// The document built with the first screen for the core's start-up facts (the interface's build writes
// one per set of facts); none for a reply it cannot read.
std::optional<std::string> startup_document(std::string_view status) {
    try {
        json::Value facts = json::parse(status);
        bool vault_exists = facts.at("vaultExists").get<bool>();
        bool locked = facts.at("locked").get<bool>();
        if (!locked)
            return "/startup/opening.html";
        return vault_exists ? "/startup/welcome.html" : "/startup/create.html";
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One "startup_status" call whose answer the main thread waits for a little, then takes later if it must.
struct StartupAnswer {
    std::mutex mutex;
    std::condition_variable answered;
    bool has_answer = false;
    std::optional<std::string> status;
    // Set when the main thread stopped waiting: run with the answer when it comes (posted to the main loop).
    std::function<void(std::optional<std::string>)> late;
};

std::shared_ptr<StartupAnswer> ask_startup_status(Shell& shell) {
    auto answer = std::make_shared<StartupAnswer>();
    shell.startup_status([answer](std::optional<std::string> status) {
        std::unique_lock lock(answer->mutex);
        answer->status = std::move(status);
        answer->has_answer = true;
        if (!answer->late) {
            answer->answered.notify_one();
            return;
        }
        auto late = std::move(answer->late);
        lock.unlock();
        post_to_main([late = std::move(late), status = answer->status] { late(status); });
    });
    return answer;
}

// The answer, when it comes within the short wait; otherwise none, and `late` (when given) gets it later.
std::optional<std::optional<std::string>>
wait_for_startup_status(StartupAnswer& answer, std::function<void(std::optional<std::string>)> late) {
    std::unique_lock lock(answer.mutex);
    if (answer.answered.wait_for(lock, kStartupWaitHere, [&] { return answer.has_answer; }))
        return answer.status;
    answer.late = late ? std::move(late) : [](std::optional<std::string>) {
    };
    return std::nullopt;
}

// The document for the facts in place of the plain page, when the build has it.
Served startup_page(Served plain, const std::optional<std::string>& status) {
    if (auto document = status ? startup_document(*status) : std::nullopt) {
        Served chosen = serve(*document);
        if (chosen.key == *document) {
            chosen.allow_origin = std::move(plain.allow_origin);
            return chosen;
        }
    }
    return plain;
}

// A page request waiting for the start-up facts (main thread only).
struct PendingPage {
    WebKitURISchemeRequest* request; // a reference of its own
    Served plain;
    guint timer = 0;
    bool done = false;
};

void finish_page(PendingPage& pending, const std::optional<std::string>& status) {
    if (pending.done)
        return;
    pending.done = true;
    if (pending.timer != 0) {
        g_source_remove(pending.timer);
        pending.timer = 0;
    }
    finish(pending.request, startup_page(std::move(pending.plain), status));
    g_object_unref(pending.request);
}

std::string attribute_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

} // namespace

// The page is served with its first screen already in it: the document for the core's "startup_status"
// reply, so that the gateway is painted before the page's main module has run, and the core's reply stays
// the one source of the start-up facts.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    Served served = serve(webkit_uri_scheme_request_get_uri(request));
    if (served.key != kPage) {
        finish(request, std::move(served));
        return;
    }
    auto pending = std::make_shared<PendingPage>();
    pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    pending->plain = std::move(served);
    auto answer = ask_startup_status(*static_cast<Shell*>(self));
    auto status = wait_for_startup_status(
        *answer, [pending](std::optional<std::string> late) { finish_page(*pending, late); });
    if (status) {
        finish_page(*pending, *status);
        return;
    }
    pending->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kStartupWaitMs,
        +[](gpointer data) -> gboolean {
            auto& waiting = **static_cast<std::shared_ptr<PendingPage>*>(data);
            waiting.timer = 0; // removed by returning
            finish_page(waiting, std::nullopt);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<PendingPage>(pending),
        +[](gpointer data) { delete static_cast<std::shared_ptr<PendingPage>*>(data); });
}

std::function<std::optional<std::string>()> prepare_first_page(Shell& shell, std::string uri) {
    struct Prepared {
        std::mutex mutex;
        std::condition_variable done;
        bool ready = false;
        std::optional<std::string> page;
    };
    auto prepared = std::make_shared<Prepared>();
    // Built where the answer comes (the asset table is read-only), while the main thread builds the window.
    shell.startup_status([prepared, uri = std::move(uri)](std::optional<std::string> status) {
        std::optional<std::string> page;
        Served plain = serve(uri);
        if (status && plain.key == kPage && plain.status == 200) {
            Served chosen = startup_page(std::move(plain), *status);
            std::string text(chosen.body.begin(), chosen.body.end());
            // No response carries this document's policy: it goes into its head ahead of every script and
            // style, after the character set (the load names it too).
            auto at = text.find("<meta charset=");
            if (at == std::string::npos)
                at = text.find("<head>");
            at = at == std::string::npos ? at : text.find('>', at);
            if (at != std::string::npos && !chosen.policy.empty()) {
                text.insert(at + 1, "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                        attribute_text(chosen.policy) + "\">");
                page = std::move(text);
            }
        }
        std::lock_guard lock(prepared->mutex);
        prepared->page = std::move(page);
        prepared->ready = true;
        prepared->done.notify_one();
    });
    return [prepared]() -> std::optional<std::string> {
        std::unique_lock lock(prepared->mutex);
        if (!prepared->done.wait_for(lock, kStartupWaitHere, [&] { return prepared->ready; }))
            return std::nullopt;
        return std::move(prepared->page);
    };
}

} // namespace tolvane::shell
