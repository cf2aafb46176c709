#include "tolvane/sync_client/transport.hpp"

#include "tolvane/common/async/pending.hpp"
#include "tolvane/common/format.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <exception>
#include <mutex>

namespace tolvane::sync_client::transport {

namespace asio = boost::asio;

namespace {

const char* const kUnreachable = "Cannot reach the sync service with verified HTTPS";
const char* const kOverLimit = "Sync response exceeds its limit";
const char* const kInterrupted = "Sync response interrupted";
const char* const kInvalidRoute = "Invalid sync route";

void check_route(std::string_view route) {
    if (route.size() < 4 || !route.starts_with("/v1/") || route.find_first_of("#\\") != std::string::npos)
        throw Error(kInvalidRoute);
    // Control characters and spaces have no place in a request line; refuse them before libcurl sees them.
    for (char c : route)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            throw Error(kInvalidRoute);
}

bool is_code_char(char c) {
    return (c >= 'A' && c <= 'Z') || c == '_';
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw Error("HTTP client initialisation failed");
    });
}

// Header lists hold the bearer token: their strings are wiped before libcurl frees them.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* item = list; item; item = item->next)
            secure_wipe(item->data, std::strlen(item->data));
        curl_slist_free_all(list);
    }
    void add(const char* line) {
        curl_slist* grown = curl_slist_append(list, line);
        if (!grown)
            throw Error("Out of memory");
        list = grown;
    }
};

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

} // namespace

Configuration check_configuration(std::string_view server, std::string_view ca_pem) {
    check_configuration_size(server, ca_pem);
    Configuration out;
    out.origin = normalize_origin(server);
    out.trusted_cas = read_trusted_cas(ca_pem);
    return out;
}

// ---- HttpFailure and the error-code rule ----

HttpFailure::HttpFailure(std::uint16_t status, std::string code)
    : Error(format("Sync service: {} ({})", code, status))
    , status_(status)
    , code_(std::move(code)) {}

std::optional<HttpFailure> HttpFailure::find(const Error& error) {
    constexpr std::string_view prefix = "Sync service: ";
    for (const std::string& sentence : error.chain()) {
        std::string_view s = sentence;
        if (!s.starts_with(prefix) || !s.ends_with(")"))
            continue;
        s.remove_prefix(prefix.size());
        s.remove_suffix(1);
        const auto open = s.rfind(" (");
        if (open == std::string_view::npos)
            continue;
        std::string_view code = s.substr(0, open);
        std::string_view digits = s.substr(open + 2);
        unsigned status = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || status > 0xffff)
            continue;
        if (code.size() > kMaxErrorCodeLength || !std::all_of(code.begin(), code.end(), is_code_char))
            continue;
        return HttpFailure(static_cast<std::uint16_t>(status), std::string(code));
    }
    return std::nullopt;
}

std::string error_code(std::string_view body) {
    const std::string rejected = "REQUEST_REJECTED";
    json::Value tree;
    try {
        tree = json::parse(body);
    } catch (...) {
        return rejected;
    }
    std::string code = rejected;
    if (tree.is_object()) {
        auto error = tree.find("error");
        if (error != tree.end() && error->is_object()) {
            auto found = error->find("code");
            if (found != error->end() && found->is_string()) {
                const auto& text = found->get_ref<const std::string&>();
                if (text.size() <= kMaxErrorCodeLength && std::all_of(text.begin(), text.end(), is_code_char))
                    code = text;
            }
        }
    }
    json::wipe(tree);
    return code;
}

// ---- request bodies ----

JsonBody::JsonBody(const json::Value& value) {
    json::BasicWriter<SecretString> writer(text_);
    writer.value(value);
}

namespace detail {

std::optional<Body> json_body(std::optional<JsonBody>& record) {
    if (!record)
        return std::nullopt;
    const SecretString& text = record->text();
    Body body;
    body.bytes.assign(text.begin(), text.end());
    body.json = true;
    return body;
}

} // namespace detail

// ---- the HTTP client ----

// One libcurl multi handle: the connection pool of this transport, shared by its requests, which run one
// at a time on the blocking pool.
struct Transport::Client {
    asio::thread_pool::executor_type blocking;
    std::string trust; // the whole trust list as PEM
    Timeouts timeouts;
    PlatformProxy platform_proxy;
    std::mutex busy;
    CURLM* multi = nullptr;

    Client(asio::thread_pool::executor_type pool, std::string trust_pem, Options options)
        : blocking(std::move(pool))
        , trust(std::move(trust_pem))
        , timeouts(options.timeouts)
        , platform_proxy(std::move(options.platform_proxy)) {
        init_curl_once();
        multi = curl_multi_init();
        if (!multi)
            throw Error("HTTP client initialisation failed");
        // Requests never overlap, so two cached connections are at least two per host.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
    }
    ~Client() { curl_multi_cleanup(multi); }
};

namespace {

using Signature = void(std::exception_ptr, SecretBytes);

// One request in flight: what the blocking job uses, and the handler that whoever ends first (the job or
// a cancellation of the awaiting task) completes.
struct Transfer {
    std::shared_ptr<Transport::Client> client;
    std::string url;
    Method method = Method::Get;
    std::optional<SecretString> token;
    std::optional<Body> body;

    std::atomic<bool> cancelled{false};
    std::atomic<bool> claimed{false};
    async::detail::Pending<Signature> pending;

    // Filled while receiving, on the job's thread only.
    CURL* easy = nullptr;
    bool headers_done = false;
    long status = 0;
    bool over_limit = false;
    std::optional<unsigned long long> declared_length;
    bool chunked = false;
    std::size_t limit = kErrorBodyLimit;
    SecretBytes reply;

    void complete(std::exception_ptr failure, SecretBytes bytes) {
        if (!claimed.exchange(true))
            std::move(pending).post(std::move(failure), std::move(bytes));
    }
};

std::exception_ptr aborted() {
    return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

struct CancelTransfer {
    std::weak_ptr<Transfer> transfer;
    void operator()(asio::cancellation_type_t type) const {
        if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none)
            return;
        auto t = transfer.lock();
        if (!t)
            return;
        t->cancelled.store(true);
        curl_multi_wakeup(t->client->multi);
        t->complete(aborted(), {});
    }
};

// Header lines of each reply block; at the blank line that ends the final (non-1xx) block the body limit
// is chosen by status, and an announced length over it ends the transfer before any body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.headers_done)
        return length; // trailers of a chunked body
    std::string_view line(data, length);
    if (trim(line).empty()) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) {
            t.declared_length.reset();
            t.chunked = false;
            return length;
        }
        t.headers_done = true;
        t.status = status;
        t.limit = status >= 200 && status <= 299 ? kSuccessBodyLimit : kErrorBodyLimit;
        if (!t.chunked && t.declared_length && *t.declared_length > t.limit) {
            t.over_limit = true;
            return 0;
        }
        return length;
    }
    if (line.starts_with("HTTP/")) {
        t.declared_length.reset();
        t.chunked = false;
        return length;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    const std::string name = lower_ascii(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-length") {
        unsigned long long n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size())
            t.declared_length = n;
        else if (ec == std::errc::result_out_of_range)
            t.declared_length = ~0ULL;
    } else if (name == "transfer-encoding" && lower_ascii(value).find("chunked") != std::string::npos) {
        t.chunked = true;
    }
    return length;
}

// Appends to the reply buffer; a chunk that would take the body over its limit ends the transfer, so the
// buffer never holds more than the limit.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.reply.size() + length > t.limit) {
        t.over_limit = true;
        return 0;
    }
    t.reply.insert(t.reply.end(), reinterpret_cast<unsigned char*>(data),
                   reinterpret_cast<unsigned char*>(data) + length);
    return length;
}

const char* method_name(Method method) {
    switch (method) {
    case Method::Get:
        return "GET";
    case Method::Post:
        return "POST";
    case Method::Put:
        return "PUT";
    case Method::Delete:
        return "DELETE";
    }
    return "GET";
}

bool environment_names_proxy() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

void set(CURLcode rc) {
    if (rc != CURLE_OK)
        throw Error(curl_easy_strerror(rc));
}

void configure(Transfer& t, HeaderList& headers) {
    CURL* easy = t.easy;
    const auto& client = *t.client;
    set(curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                         static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                             static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    // The trust list is ours alone: the blob replaces the default CA file, and without clearing the
    // default CA directory libcurl would still consult the system's /etc/ssl/certs.
    curl_blob trust{const_cast<char*>(client.trust.data()), client.trust.size(), CURL_BLOB_NOCOPY};
    set(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &trust));
    set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(client.timeouts.connect.count())));
    set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeouts.request.count())));
    // Proxies of the environment are libcurl's own (CURLOPT_PROXY stays unset); the platform's only apply
    // without them.
    if (client.platform_proxy && !environment_names_proxy()) {
        if (std::optional<std::string> proxy = client.platform_proxy(t.url))
            set(curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str()));
    }
    // A proxy's "200 Connection established" must not pass for the service's reply.
    set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t));

    headers.add("Expect:");
    if (t.token) {
        SecretString line("authorization: Bearer ");
        line.append(*t.token);
        headers.add(line.c_str());
    }
    const std::string_view content_type = !t.body        ? ""
                                          : t.body->json ? "application/json"
                                                         : "application/octet-stream";
    // An empty value removes the form content type libcurl would add to a body-less POST.
    headers.add(content_type.empty() ? "Content-Type:"
                                     : (std::string("Content-Type: ") + std::string(content_type)).c_str());
    set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list));

    if (t.method == Method::Get && !t.body) {
        set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
        return;
    }
    // When a pooled connection dies before any reply byte, libcurl silently sends the request again on a
    // new one. For a read that is harmless; a change may already have been applied, and its retry belongs
    // to the flow, with the request id it saved. So changes always go out on a connection of their own.
    set(curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
    if (t.method != Method::Post)
        set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(t.method)));
    if (t.body || t.method == Method::Post || t.method == Method::Put) {
        static const char kNothing[] = "";
        const char* bytes = t.body ? reinterpret_cast<const char*>(t.body->bytes.data()) : kNothing;
        const curl_off_t size = t.body ? static_cast<curl_off_t>(t.body->bytes.size()) : 0;
        set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size));
        set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes));
    }
}

// Runs the transfer to its end (or to a cancellation, which libcurl's poll wakes from at once) and
// returns its result code.
CURLcode perform(Transfer& t) {
    CURLM* multi = t.client->multi;
    if (curl_multi_add_handle(multi, t.easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done && !t.cancelled.load()) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || t.cancelled.load())
            break;
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, t.easy);
    return result;
}

SecretBytes run(Transfer& t) {
    std::lock_guard lock(t.client->busy);
    if (t.cancelled.load())
        std::rethrow_exception(aborted());
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        throw Error(kUnreachable);
    t.easy = easy.get();
    HeaderList headers;
    try {
        configure(t, headers);
    } catch (const Error&) {
        throw Error(kUnreachable);
    }
    const CURLcode rc = perform(t);
    easy.reset();
    t.easy = nullptr;
    t.body.reset();
    t.token.reset();

    if (t.cancelled.load())
        std::rethrow_exception(aborted());
    if (t.over_limit)
        throw Error(kOverLimit);
    if (rc != CURLE_OK)
        throw Error(t.headers_done ? kInterrupted : kUnreachable);
    if (t.status >= 200 && t.status <= 299)
        return std::move(t.reply);
    std::string code = error_code(t.reply.view());
    t.reply.wipe();
    throw HttpFailure(static_cast<std::uint16_t>(t.status), std::move(code));
}

void start(std::shared_ptr<Transfer> transfer) {
    asio::post(transfer->client->blocking, [transfer] {
        std::exception_ptr failure;
        SecretBytes reply;
        try {
            reply = run(*transfer);
        } catch (...) {
            failure = std::current_exception();
        }
        // The buffers the request held go with the job, whether or not anybody still awaits it.
        transfer->body.reset();
        transfer->token.reset();
        transfer->complete(failure, std::move(reply));
    });
}

} // namespace

Transport::Transport(asio::thread_pool::executor_type blocking, std::string_view server,
                     std::string_view ca_pem, Options options) {
    Configuration config = check_configuration(server, ca_pem);
    origin_ = std::move(config.origin);
    client_ =
        std::make_shared<Client>(std::move(blocking), trust_bundle(config.trusted_cas), std::move(options));
}

Transport::~Transport() = default;
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;

const std::string& Transport::origin() const noexcept {
    return origin_;
}

asio::awaitable<SecretBytes> Transport::request(Method method, std::string route,
                                                std::optional<SecretString> token, std::optional<Body> body) {
    check_route(route);
    auto transfer = std::make_shared<Transfer>();
    transfer->client = client_;
    transfer->url = origin_ + route;
    transfer->method = method;
    transfer->token = std::move(token);
    transfer->body = std::move(body);
    auto initiate = [](auto handler, std::shared_ptr<Transfer> t) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        t->pending = async::detail::Pending<Signature>(std::move(handler));
        if (slot.is_connected())
            slot.template emplace<CancelTransfer>(CancelTransfer{t});
        start(std::move(t));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
        initiate, asio::use_awaitable, std::move(transfer));
}

asio::awaitable<void> Transport::empty(Method method, std::string route, std::optional<SecretString> token,
                                       std::optional<JsonBody> record) {
    std::optional<Body> body = detail::json_body(record);
    record.reset();
    SecretBytes reply = co_await request(method, std::move(route), std::move(token), std::move(body));
    reply.wipe();
}

} // namespace tolvane::sync_client::transport
