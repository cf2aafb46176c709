#pragma once

#include "tolvane/common/secret.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One HTTP exchange over libcurl with the rules every outside service of ours shares: only our own trust
// list (never the system store), TLS 1.2 or 1.3, no redirects, time-outs, reply bodies capped by status
// while they arrive, cancellation that ends the transfer at once, and request and reply buffers that are
// wiped. Callers turn the failure kinds into their own sentences; libcurl's texts never reach a user.
namespace tolvane::http {

struct Timeouts {
    std::chrono::milliseconds connect{10000}; // name resolution, TCP, a proxy's CONNECT and the TLS handshake
    std::chrono::milliseconds total{25000};   // the whole exchange, to the last byte of the body
};

enum class ProxyPolicy {
    Environment, // libcurl's proxy variables, else the platform's answer
    None,        // direct, whatever the environment or the platform say
};

// The platform's proxy for a URL ("http://host:port"), or nullopt to connect directly.
using PlatformProxy = std::function<std::optional<std::string>(const std::string& url)>;

struct Options {
    std::string trust_pem;           // every authority trusted, as one PEM text
    std::string protocols = "https"; // libcurl's protocol list, e.g. "http,https"
    ProxyPolicy proxy = ProxyPolicy::Environment;
    PlatformProxy platform_proxy; // consulted only under Environment when no proxy variable is set
    Timeouts timeouts;
    std::size_t success_limit = 0; // body cap of a 2xx reply
    std::size_t failure_limit = 0; // body cap of any other final reply
    bool read_failure_body = true; // false: a non-2xx reply ends the exchange at its headers
    bool reuse_connections = true; // false: every exchange opens and closes a connection of its own
};

struct Request {
    std::string method = "GET"; // "GET", "POST", "PUT", "DELETE"
    std::string url;
    std::vector<SecretString> headers; // "name: value" lines; they may carry keys and tokens
    std::optional<SecretBytes> body;
    std::string content_type;      // of the body; none is sent without a body
    bool fresh_connection = false; // never retried silently on a pooled connection
};

struct Reply {
    long status = 0;
    SecretBytes body;
};

// Why an exchange failed. `status` is the final reply's status when one arrived.
class Failure : public std::exception {
public:
    enum class Kind {
        Unreachable, // nothing usable came back: name, connection, TLS, time-out before the status line
        OverLimit,   // the announced or received body passed its cap
        Interrupted, // the reply broke off or timed out after its headers
        Status,      // a non-2xx reply whose body was not read (read_failure_body false)
    };
    Failure(Kind kind, long status) noexcept
        : kind_(kind)
        , status_(status) {}
    Kind kind() const noexcept { return kind_; }
    long status() const noexcept { return status_; }
    const char* what() const noexcept override { return "HTTP exchange failed"; }

private:
    Kind kind_;
    long status_;
};

// Sets libcurl up for the whole process, with memory that is cleared whenever libcurl frees it; the first
// Client does it when nobody did before.
void global_init();

// A connection pool and its rules. Exchanges run one at a time on the blocking pool; cancelling the
// awaiting task ends a transfer at once (operation_aborted) and the job stops within its next poll.
class Client {
public:
    Client(boost::asio::thread_pool::executor_type blocking, Options options);
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // Throws Failure, or tolvane::Error("HTTP client initialisation failed") when libcurl cannot start.
    boost::asio::awaitable<Reply> exchange(Request request);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tolvane::http
