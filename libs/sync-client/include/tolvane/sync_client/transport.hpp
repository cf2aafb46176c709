#pragma once

#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/sync_client/desktop_proxy.hpp"
#include "tolvane/sync_client/origin.hpp"
#include "tolvane/sync_client/trust.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The HTTPS client through which every sync flow talks to the sync service: one origin, the built-in roots
// plus the user's private authorities, routes under "/v1/", capped replies; failures go back to the flow.
namespace tolvane::sync_client::transport {

// What a sync configuration becomes once checked: the origin routes are appended to, and the user's
// authorities re-encoded as PEM (empty when none). Fails with the sentences of check_configuration_size,
// normalize_origin and read_trusted_cas, in that order.
struct Configuration {
    std::string origin;
    std::string trusted_cas;
};
Configuration check_configuration(std::string_view server, std::string_view ca_pem);

inline constexpr std::size_t kSuccessBodyLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kErrorBodyLimit = 16 * 1024;
inline constexpr std::size_t kMaxErrorCodeLength = 64;

// A reply whose status is not in 200-299. Shown as "Sync service: CODE (STATUS)".
class HttpFailure : public Error {
public:
    HttpFailure(std::uint16_t status, std::string code);

    std::uint16_t status() const noexcept { return status_; }
    const std::string& code() const noexcept { return code_; }

    // The failure inside an error chain (an outer sentence may wrap it), read back from its sentence.
    static std::optional<HttpFailure> find(const Error& error);

private:
    std::uint16_t status_;
    std::string code_;
};

// The error code of a non-success reply body: body.error.code when it is a text of at most 64 characters
// made of "A"-"Z" and "_", otherwise "REQUEST_REJECTED".
std::string error_code(std::string_view body);

// The reply envelope {"data": T}: "data" required and only once, other keys ignored.
template <class T> struct Data {
    T data;
    static Data from_json(const json::Value& value);
};

enum class Method { Get, Post, Put, Delete };

// A request record written as compact JSON into a buffer that is wiped when released. Value trees are
// written with their keys in ascending byte order; records with a writer of their own in their field order.
class JsonBody {
public:
    JsonBody(const json::Value& value);
    template <class Record>
    requires requires(const Record& r, json::Writer& w) { r.write(w); }
    JsonBody(const Record& record) {
        std::string text;
        json::Writer writer(text);
        record.write(writer);
        text_.assign(text);
        wipe_string(text);
    }

    const SecretString& text() const noexcept { return text_; }

private:
    SecretString text_;
};

// The request body of Transport::request: its bytes and whether they are JSON.
struct Body {
    SecretBytes bytes;
    bool json = false;
};

// Time limits of every request; tests shorten them.
struct Timeouts {
    std::chrono::milliseconds connect{10000}; // TCP connect (through a proxy too) and the TLS handshake
    std::chrono::milliseconds request{25000}; // each request as a whole, to the last byte of the body
};

// The platform's proxy for a request URL ("http://host:port" and the like), or nullopt to connect directly.
// Asked (on the blocking pool) only when the environment names no proxy: "https_proxy", "HTTPS_PROXY",
// "all_proxy" and "ALL_PROXY" come first, with "no_proxy"/"NO_PROXY", as libcurl reads them. TLS still runs
// end to end with the service. By default the desktop's settings answer (desktop_proxy::lookup).
using PlatformProxy = std::function<std::optional<std::string>(const std::string& url)>;

struct Options {
    Timeouts timeouts;
    PlatformProxy platform_proxy = desktop_proxy::lookup;
};

class Transport {
public:
    // Checks the configuration (check_configuration) and prepares the HTTP client. Requests run on
    // `blocking`, the blocking pool.
    Transport(boost::asio::thread_pool::executor_type blocking, std::string_view server,
              std::string_view ca_pem, Options options = {});
    ~Transport();
    Transport(Transport&&) noexcept;
    Transport& operator=(Transport&&) noexcept;

    const std::string& origin() const noexcept;

    // Sends one request to the origin followed by `route` and returns the body of a success reply. Fails
    // with "Invalid sync route", "Cannot reach the sync service with verified HTTPS", "Sync response
    // exceeds its limit", "Sync response interrupted" or an HttpFailure. Cancelling the awaiting task ends
    // the transfer at once (operation_aborted).
    boost::asio::awaitable<SecretBytes> request(Method method, std::string route,
                                                std::optional<SecretString> token, std::optional<Body> body);

    // Sends `record` (when given) as JSON and reads the reply as a `Reply` (a record with a static
    // from_json, a Data<...> envelope or a json::Value tree). A reply that is no such record fails with
    // "Invalid sync response", never repeating the reader's detail, which may quote the reply.
    template <class Reply>
    boost::asio::awaitable<Reply> json(Method method, std::string route, std::optional<SecretString> token,
                                       std::optional<JsonBody> record = std::nullopt);

    // Like json(), but the reply body is dropped unread.
    boost::asio::awaitable<void> empty(Method method, std::string route, std::optional<SecretString> token,
                                       std::optional<JsonBody> record = std::nullopt);

    struct Client;

private:
    std::string origin_;
    std::shared_ptr<Client> client_;
};

// ---- implementation of the templates ----

namespace detail {

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};

// Reads one record of the reply: a JSON tree as it is, a list element by element, a record by its reader.
template <class T> T read_reply(const json::Value& value) {
    if constexpr (std::is_same_v<T, json::Value>) {
        return value;
    } else if constexpr (IsVector<T>::value) {
        T out;
        for (const auto& item : json::read_array(value))
            out.push_back(read_reply<typename T::value_type>(item));
        return out;
    } else {
        return T::from_json(value);
    }
}

// Parses reply bytes (repeated keys refused, nesting bounded) into `T`; any failure is "Invalid sync
// response". The bytes and the parsed tree are wiped whatever the outcome.
template <class T> T parse_reply(SecretBytes& bytes) {
    json::Value tree;
    try {
        tree = json::parse(bytes.view());
        T out = read_reply<T>(tree);
        json::wipe(tree);
        bytes.wipe();
        return out;
    } catch (...) {
        json::wipe(tree);
        bytes.wipe();
    }
    throw Error("Invalid sync response");
}

std::optional<Body> json_body(std::optional<JsonBody>& record);

} // namespace detail

template <class T> Data<T> Data<T>::from_json(const json::Value& value) {
    if (!value.is_object())
        json::fail_invalid_type(value, "struct Data");
    auto found = value.find("data");
    if (found == value.end())
        throw Error("missing field `data`");
    return Data{detail::read_reply<T>(*found)};
}

template <class Reply>
boost::asio::awaitable<Reply> Transport::json(Method method, std::string route,
                                              std::optional<SecretString> token,
                                              std::optional<JsonBody> record) {
    std::optional<Body> body = detail::json_body(record);
    record.reset();
    SecretBytes reply = co_await request(method, std::move(route), std::move(token), std::move(body));
    co_return detail::parse_reply<Reply>(reply);
}

} // namespace tolvane::sync_client::transport
