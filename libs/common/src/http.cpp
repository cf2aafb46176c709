#include "tolvane/common/http.hpp"

#include "tolvane/common/async/pending.hpp"
#include "tolvane/common/curl_library.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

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
#include <malloc.h>
#include <mutex>
#include <openssl/ssl.h>

namespace tolvane::http {

namespace asio = boost::asio;

namespace {

const char* const kInitFailed = "HTTP client initialisation failed";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Header lists hold keys and tokens: their strings are wiped before libcurl frees them.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        if (!list) // also when libcurl could not be loaded: nothing to free, and no call that could throw
            return;
        for (curl_slist* item = list; item; item = item->next)
            secure_wipe(item->data, std::strlen(item->data));
        curl::library().slist_free_all(list);
    }
    void add(const char* line) {
        curl_slist* grown = curl::library().slist_append(list, line);
        if (!grown)
            throw Error("Out of memory");
        list = grown;
    }
};

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl::library().easy_cleanup(easy); }
};

// libcurl's own blocks hold what it sends and receives (the request head with its Authorization line, a
// small body copied behind it, header lines of the reply), and it frees them as they are. Every block it
// lets go of is cleared first, so no key or token outlives its exchange in freed memory.
void wipe_and_free(void* block) {
    if (!block)
        return;
    secure_wipe(block, malloc_usable_size(block));
    std::free(block);
}

// A block that must grow moves to a new one, and the old one is cleared before it is freed (a plain
// realloc would free it as it is).
void* wiping_realloc(void* block, std::size_t size) {
    if (!block)
        return std::malloc(size);
    const std::size_t usable = malloc_usable_size(block);
    if (size <= usable && size != 0)
        return block;
    if (size == 0) {
        wipe_and_free(block);
        return nullptr;
    }
    void* grown = std::malloc(size);
    if (!grown)
        return nullptr;
    std::memcpy(grown, block, usable);
    wipe_and_free(block);
    return grown;
}

char* plain_strdup(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

void* plain_malloc(std::size_t size) {
    return std::malloc(size);
}

void* plain_calloc(std::size_t count, std::size_t size) {
    return std::calloc(count, size);
}

} // namespace

void global_init() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = curl::library().global_init_mem(CURL_GLOBAL_DEFAULT, plain_malloc, wipe_and_free,
                                                wiping_realloc, plain_strdup, plain_calloc) == CURLE_OK;
    });
    if (!ready)
        throw Error(kInitFailed);
}

// The pool: one multi handle whose connection cache the exchanges share, one exchange at a time.
struct Client::State {
    asio::thread_pool::executor_type blocking;
    Options options;
    std::mutex busy;
    CURLM* multi = nullptr;

    State(asio::thread_pool::executor_type pool, Options opts)
        : blocking(std::move(pool))
        , options(std::move(opts)) {
        global_init();
        multi = curl::library().multi_init();
        if (!multi)
            throw Error(kInitFailed);
        // Exchanges never overlap, so two cached connections are at least two per host.
        if (options.reuse_connections)
            curl::multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
    }
    ~State() { curl::library().multi_cleanup(multi); }
};

namespace {

using Signature = void(std::exception_ptr, Reply);

// One exchange in flight: what the blocking job uses, and the handler that whoever ends first (the job or
// a cancellation of the awaiting task) completes.
struct Transfer {
    std::shared_ptr<Client::State> client;
    Request request;

    std::atomic<bool> cancelled{false};
    std::atomic<bool> claimed{false};
    async::detail::Pending<Signature> pending;

    // Filled while receiving, on the job's thread only.
    CURL* easy = nullptr;
    bool headers_done = false;
    long status = 0;
    bool over_limit = false;
    bool refused = false;
    std::optional<unsigned long long> declared_length;
    bool chunked = false;
    std::size_t limit = 0;
    SecretBytes reply;

    void complete(std::exception_ptr failure, Reply value) {
        if (!claimed.exchange(true))
            std::move(pending).post(std::move(failure), std::move(value));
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
        curl::library().multi_wakeup(t->client->multi);
        t->complete(aborted(), {});
    }
};

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// Header lines of each reply block; at the blank line that ends the final (non-1xx) block the body limit
// is chosen by status, and an announced length over it (or a refused status) ends the transfer before any
// body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t.headers_done)
        return length; // trailers of a chunked body
    std::string_view line(data, length);
    if (trim(line).empty()) {
        long status = 0;
        curl::easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200) {
            t.declared_length.reset();
            t.chunked = false;
            return length;
        }
        t.headers_done = true;
        t.status = status;
        const Options& options = t.client->options;
        if (!is_success(status) && !options.read_failure_body) {
            t.refused = true;
            return 0;
        }
        t.limit = is_success(status) ? options.success_limit : options.failure_limit;
        if (!t.chunked && t.declared_length && *t.declared_length > t.limit) {
            t.over_limit = true;
            return 0;
        }
        if (t.declared_length && !t.chunked)
            t.reply.reserve(static_cast<std::size_t>(*t.declared_length));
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
    const std::string name = text::lower_ascii(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-length") {
        unsigned long long n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size())
            t.declared_length = n;
        else if (ec == std::errc::result_out_of_range)
            t.declared_length = ~0ULL;
    } else if (name == "transfer-encoding" && text::lower_ascii(value).find("chunked") != std::string::npos) {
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

// OpenSSL keeps the last plaintext it decrypted (a reply with tokens) in its read buffer until the next
// record overwrites it; told so, it clears it as soon as libcurl has taken it.
CURLcode cleanse_plaintext(CURL*, void* ssl_ctx, void*) {
    SSL_CTX_set_options(static_cast<SSL_CTX*>(ssl_ctx), SSL_OP_CLEANSE_PLAINTEXT);
    return CURLE_OK;
}

bool environment_names_proxy() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

// A refused option leaves nothing to send: the exchange fails as unreachable, with no libcurl text.
void set(CURLcode rc) {
    if (rc != CURLE_OK)
        throw Failure(Failure::Kind::Unreachable, 0);
}

void configure_proxy(CURL* easy, const Options& options, const std::string& url) {
    if (options.proxy == ProxyPolicy::None) {
        // An empty proxy turns off every proxy variable of the environment as well.
        set(curl::easy_setopt(easy, CURLOPT_PROXY, ""));
        return;
    }
    // Proxies of the environment are libcurl's own (CURLOPT_PROXY stays unset); the platform's only apply
    // without them.
    if (options.platform_proxy && !environment_names_proxy()) {
        if (std::optional<std::string> proxy = options.platform_proxy(url))
            set(curl::easy_setopt(easy, CURLOPT_PROXY, proxy->c_str()));
    }
    // A proxy's "200 Connection established" must not pass for the service's reply.
    set(curl::easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
}

void configure(Transfer& t, HeaderList& headers) {
    CURL* easy = t.easy;
    const Options& options = t.client->options;
    const Request& request = t.request;
    set(curl::easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
    set(curl::easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.protocols.c_str()));
    set(curl::easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl::easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl::easy_setopt(easy, CURLOPT_SSLVERSION,
                          static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                              static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)));
    set(curl::easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl::easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl::easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, cleanse_plaintext));
    // The trust list is ours alone: the blob replaces the default CA file, and without clearing the
    // default CA directory libcurl would still consult the system's /etc/ssl/certs.
    curl_blob trust{const_cast<char*>(options.trust_pem.data()), options.trust_pem.size(), CURL_BLOB_NOCOPY};
    set(curl::easy_setopt(easy, CURLOPT_CAINFO_BLOB, &trust));
    set(curl::easy_setopt(easy, CURLOPT_CAPATH, nullptr));
    set(curl::easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                          static_cast<long>(options.timeouts.connect.count())));
    set(curl::easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeouts.total.count())));
    configure_proxy(easy, options, request.url);
    set(curl::easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header));
    set(curl::easy_setopt(easy, CURLOPT_HEADERDATA, &t));
    set(curl::easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body));
    set(curl::easy_setopt(easy, CURLOPT_WRITEDATA, &t));
    if (!options.reuse_connections) {
        set(curl::easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
        set(curl::easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));
    }

    headers.add("Expect:");
    for (const SecretString& line : request.headers)
        headers.add(line.c_str());
    // An empty value removes the form content type libcurl would add to a body-less POST.
    const std::string content_type = request.body && !request.content_type.empty()
                                         ? "Content-Type: " + request.content_type
                                         : "Content-Type:";
    headers.add(content_type.c_str());
    set(curl::easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list));

    if (request.method == "GET" && !request.body) {
        set(curl::easy_setopt(easy, CURLOPT_HTTPGET, 1L));
        return;
    }
    // When a pooled connection dies before any reply byte, libcurl silently sends the request again on a
    // new one. A change may already have been applied, and whether to retry is the caller's call.
    if (request.fresh_connection)
        set(curl::easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L));
    if (request.method != "POST")
        set(curl::easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    if (request.body || request.method == "POST" || request.method == "PUT") {
        static const char kNothing[] = "";
        const char* bytes = request.body ? reinterpret_cast<const char*>(request.body->data()) : kNothing;
        const curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
        set(curl::easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size));
        // Not COPYPOSTFIELDS: the only copy of the body stays ours, and it is wiped.
        set(curl::easy_setopt(easy, CURLOPT_POSTFIELDS, bytes));
    }
}

// Runs the transfer to its end (or to a cancellation, which libcurl's poll wakes from at once) and
// returns its result code.
CURLcode perform(Transfer& t) {
    CURLM* multi = t.client->multi;
    if (curl::library().multi_add_handle(multi, t.easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done && !t.cancelled.load()) {
        int running = 0;
        if (curl::library().multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl::library().multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || t.cancelled.load())
            break;
        if (curl::library().multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl::library().multi_remove_handle(multi, t.easy);
    return result;
}

Reply run(Transfer& t) {
    std::lock_guard lock(t.client->busy);
    if (t.cancelled.load())
        std::rethrow_exception(aborted());
    std::unique_ptr<CURL, EasyDeleter> easy(curl::library().easy_init());
    if (!easy)
        throw Failure(Failure::Kind::Unreachable, 0);
    t.easy = easy.get();
    HeaderList headers;
    configure(t, headers);
    const CURLcode rc = perform(t);
    easy.reset();
    t.easy = nullptr;
    t.request.body.reset();
    t.request.headers.clear();

    if (t.cancelled.load())
        std::rethrow_exception(aborted());
    if (t.refused)
        throw Failure(Failure::Kind::Status, t.status);
    if (t.over_limit)
        throw Failure(Failure::Kind::OverLimit, t.status);
    if (rc != CURLE_OK)
        throw Failure(t.headers_done ? Failure::Kind::Interrupted : Failure::Kind::Unreachable, t.status);
    return Reply{t.status, std::move(t.reply)};
}

void start(std::shared_ptr<Transfer> transfer) {
    asio::post(transfer->client->blocking, [transfer] {
        std::exception_ptr failure;
        Reply reply;
        try {
            reply = run(*transfer);
        } catch (...) {
            failure = std::current_exception();
        }
        // The buffers the request held go with the job, whether or not anybody still awaits it.
        transfer->request.body.reset();
        transfer->request.headers.clear();
        transfer->reply.wipe();
        transfer->complete(failure, std::move(reply));
    });
}

} // namespace

Client::Client(asio::thread_pool::executor_type blocking, Options options)
    : state_(std::make_shared<State>(std::move(blocking), std::move(options))) {}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

asio::awaitable<Reply> Client::exchange(Request request) {
    auto transfer = std::make_shared<Transfer>();
    transfer->client = state_;
    transfer->request = std::move(request);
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

} // namespace tolvane::http
