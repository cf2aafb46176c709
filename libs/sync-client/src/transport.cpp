/*
 * Carries requests to the sync service over HTTPS and turns each outcome into either a reply body
 * or an Error with a fixed kind of sentence. The constructor checks the origin and authorities
 * once; request then checks the route, builds the HTTP request, awaits the exchange and sorts the
 * result by status. A status outside 2xx becomes an HttpFailure, whose sentence HttpFailure::find
 * can read back from an error chain.
 */
#include "tolvane/sync_client/transport.hpp"

#include "tolvane/common/format.hpp"
#include "tolvane/common/http.hpp"

#include <algorithm>
#include <charconv>

namespace tolvane::sync_client::transport {

namespace asio = boost::asio;

namespace {

const char* const kUnreachable = "Cannot reach the sync service with verified HTTPS";
const char* const kOverLimit = "Sync response exceeds its limit";
const char* const kInterrupted = "Sync response interrupted";
const char* const kInvalidRoute = "Invalid sync route";

void check_route(std::string_view route) {
    // The route is appended to the origin as it stands. A `#` would start a fragment, which is not
    // sent, and some URL parsers treat a backslash as a slash.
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

// Recovers status and code from the text alone, so it must stay in step with the constructor's
// format. "Sync service: NOT_FOUND (404)" gives NOT_FOUND and 404. A sentence that does not fit is
// skipped and the search goes on along the chain.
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
        // The whole text between the brackets must be a number, and it must fit the 16-bit status
        // it is cast to.
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || status > 0xffff)
            continue;
        if (code.size() > kMaxErrorCodeLength || !std::all_of(code.begin(), code.end(), is_code_char))
            continue;
        return HttpFailure(static_cast<std::uint16_t>(status), std::string(code));
    }
    return std::nullopt;
}

// Gives REQUEST_REJECTED unless the body is JSON with a string at error.code that is short enough
// and made of capitals and underscores. Other text from the service therefore does not reach the
// error sentence.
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
    // `text` above refers into this tree, so the code is copied out before the wipe.
    json::wipe(tree);
    return code;
}

// ---- request bodies ----

JsonBody::JsonBody(const json::Value& value) {
    json::BasicWriter<SecretString> writer(text_);
    writer.value(value);
}

namespace detail {

// Copies the text and leaves the record as it was; Transport::empty resets the record straight
// afterwards. No record means no body, which differs from an empty one.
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

// The HTTP layer with the service's rules: https only, proxies from the environment or the platform, a
// pool of two connections, and replies capped by status.
struct Transport::Client {
    http::Client http;
};

namespace {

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
    // Reached only for a value outside the enum.
    return "GET";
}

http::Options client_options(std::string trust, Options options) {
    http::Options out;
    out.trust_pem = std::move(trust);
    out.protocols = "https";
    out.proxy = http::ProxyPolicy::Environment;
    out.platform_proxy = std::move(options.platform_proxy);
    out.timeouts = {options.timeouts.connect, options.timeouts.request};
    out.success_limit = kSuccessBodyLimit;
    out.failure_limit = kErrorBodyLimit;
    // error_code needs the body of a failed reply, so it is read too, under its own limit.
    out.read_failure_body = true;
    out.reuse_connections = true;
    return out;
}

http::Request http_request(Method method, std::string url, std::optional<SecretString> token,
                           std::optional<Body> body) {
    http::Request out;
    out.method = method_name(method);
    out.url = std::move(url);
    if (token) {
        // The header line contains the token, so it is built in a SecretString as well.
        SecretString line("authorization: Bearer ");
        line.append(*token);
        out.headers.push_back(std::move(line));
    }
    // A change may already have been applied when a pooled connection dies before the reply; its retry
    // belongs to the flow, with the request id it saved, so changes go out on a connection of their own.
    out.fresh_connection = method != Method::Get || body.has_value();
    if (body) {
        out.content_type = body->json ? "application/json" : "application/octet-stream";
        out.body = std::move(body->bytes);
    }
    return out;
}

} // namespace

Transport::Transport(asio::thread_pool::executor_type blocking, std::string_view server,
                     std::string_view ca_pem, Options options) {
    Configuration config = check_configuration(server, ca_pem);
    origin_ = std::move(config.origin);
    client_ = std::make_shared<Client>(Client{http::Client(
        std::move(blocking), client_options(trust_bundle(config.trusted_cas), std::move(options)))});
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
    // The local copy shares ownership of the client, so a request that has started can finish
    // after the Transport is moved or destroyed. Nothing past the co_await uses a member, and
    // later changes must keep it that way.
    auto client = client_;
    http::Request request = http_request(method, origin_ + route, std::move(token), std::move(body));
    http::Reply reply;
    try {
        auto exchanged = client->http.exchange(std::move(request));
        reply = co_await std::move(exchanged);
    } catch (const http::Failure& failure) {
        // Unreachable and Status leave the switch and share the sentence thrown below it.
        switch (failure.kind()) {
        case http::Failure::Kind::OverLimit:
            throw Error(kOverLimit);
        case http::Failure::Kind::Interrupted:
            throw Error(kInterrupted);
        case http::Failure::Kind::Unreachable:
        case http::Failure::Kind::Status:
            break;
        }
        throw Error(kUnreachable);
    }
    // Only 2xx counts as success; a 3xx reply that gets here ends as an HttpFailure.
    if (reply.status >= 200 && reply.status <= 299)
        co_return std::move(reply.body);
    std::string code = error_code(reply.body.view());
    // Wiped only after error_code has read it, since that call works on a view of the same bytes.
    reply.body.wipe();
    throw HttpFailure(static_cast<std::uint16_t>(reply.status), std::move(code));
}

// For calls whose reply does not matter: a 2xx body is wiped unread, while failures still throw
// from request.
asio::awaitable<void> Transport::empty(Method method, std::string route, std::optional<SecretString> token,
                                       std::optional<JsonBody> record) {
    std::optional<Body> body = detail::json_body(record);
    // The body already has its own copy, so the record is dropped here and not kept through the
    // wait for the reply.
    record.reset();
    SecretBytes reply = co_await request(method, std::move(route), std::move(token), std::move(body));
    reply.wipe();
}

} // namespace tolvane::sync_client::transport
