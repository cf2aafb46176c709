#pragma once

// A running MCP endpoint over a scripted backend, and a plain-socket HTTP client that sends exactly the
// bytes a test writes and reads replies with time-outs, so that malformed, pipelined or stalled requests
// can be sent the way a hostile local process would.

#include "tolvane/app/mcp/endpoint.hpp"
#include "tolvane/common/async/async.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tolvane::app::test {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// A response that may not have come; reaching into a missing one fails the test instead of reading junk.
struct MaybeResponse : std::optional<Response> {
    using std::optional<Response>::optional;
    const Response* operator->() const {
        if (!has_value())
            throw std::runtime_error("no response: the connection ended first");
        return &**this;
    }
};

// The agent side as the endpoint sees it, scripted per test. Tools: "slow" waits until `release` is
// cancelled (or the call is abandoned), "fail" fails with "Tool failed", every other name answers
// {"arguments": ..., "name": ...}.
class StubBackend : public mcp::Backend {
public:
    std::atomic<bool> live{true};
    std::atomic<std::uint64_t> epoch{2};
    std::atomic<int> calls{0};
    std::atomic<int> running{0};
    std::atomic<int> abandoned{0};
    async::CancellationToken release;

    boost::asio::awaitable<void> check_access() override {
        if (!live)
            throw Error("Agent access is disabled");
        co_return;
    }

    std::uint64_t lock_epoch() const override { return epoch; }

    boost::asio::awaitable<json::Value> run_tool(std::string name, json::Value arguments) override {
        ++calls;
        {
            std::lock_guard lock(mutex_);
            last_name_ = name;
            last_arguments_ = arguments;
        }
        if (name == "fail")
            throw Error("Tool failed");
        if (name == "slow") {
            ++running;
            try {
                co_await release.cancelled();
            } catch (...) {
                ++abandoned;
                --running;
                throw;
            }
            --running;
            co_return json::Value{{"done", true}};
        }
        co_return json::Value{{"arguments", std::move(arguments)}, {"name", std::move(name)}};
    }

    std::pair<std::string, json::Value> last_call() {
        std::lock_guard lock(mutex_);
        return {last_name_, last_arguments_};
    }

private:
    std::mutex mutex_;
    std::string last_name_;
    json::Value last_arguments_;
};

// Waits up to `limit` for `condition`.
template <class Condition> bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One TCP connection to 127.0.0.1:port with blocking calls bounded by poll.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Whether a connection can be made at all.
    static bool connects(std::uint16_t port) {
        try {
            RawClient probe(port);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // False when the server has closed or reset the connection.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next response, or nullopt when the connection ended (or `limit` passed) before a whole one came.
    MaybeResponse receive(std::chrono::milliseconds limit = 10s) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!parser.is_done()) {
            if (!pending_.empty()) {
                boost::beast::error_code ec;
                const auto used = parser.put(boost::asio::buffer(pending_), ec);
                pending_.erase(0, used);
                if (ec && ec != http::error::need_more)
                    throw std::runtime_error("malformed response: " + ec.message());
                if (parser.is_done())
                    break;
                if (used > 0 && !ec)
                    continue;
            }
            if (!read_more(end))
                return std::nullopt;
        }
        return parser.release();
    }

    // True when the server ends the connection within `limit` without sending anything more.
    bool closed_within(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        const auto before = pending_.size();
        const bool open = read_more(end);
        return !open && pending_.size() == before && !timed_out_;
    }

    // Bytes received and not yet taken by a response.
    const std::string& unread() const { return pending_; }

private:
    // Appends what arrives; false on end of stream, reset or time-out (timed_out_ tells which).
    bool read_more(std::chrono::steady_clock::time_point end) {
        timed_out_ = false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (ready <= 0) {
            timed_out_ = true;
            return false;
        }
        char chunk[16384];
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
    bool timed_out_ = false;
};

// What one request puts on the wire; the fixture fills in a valid host and token.
struct RequestSpec {
    std::string method = "POST";
    std::string target = "/mcp";
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    std::optional<std::string> version;
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    std::optional<std::string> content_length; // when set, sent instead of the body's own length
    bool send_length = true;                   // false: no Content-Length at all
    std::vector<std::string> extra_headers;

    std::string text() const {
        std::string out = method + " " + target + " HTTP/1.1\r\n";
        if (host)
            out += "Host: " + *host + "\r\n";
        if (origin)
            out += "Origin: " + *origin + "\r\n";
        if (authorization)
            out += "Authorization: " + *authorization + "\r\n";
        if (version)
            out += "Mcp-Protocol-Version: " + *version + "\r\n";
        for (const auto& h : extra_headers)
            out += h + "\r\n";
        if (!send_length)
            ;
        else if (content_length)
            out += "Content-Length: " + *content_length + "\r\n";
        else if (!body.empty() || method == "POST")
            out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        out += "Content-Type: application/json\r\n\r\n";
        return out + body;
    }
};

// An endpoint on 127.0.0.1:0 with its own run time, stopped (and awaited) at the end of the test.
class RunningEndpoint {
public:
    explicit RunningEndpoint(mcp::Limits limits = {}, std::uint64_t access_epoch = 2)
        : runtime_(std::make_unique<async::Runtime>(2, 1))
        , backend(std::make_shared<StubBackend>())
        , token(new_id() + new_id()) {
        boost::asio::ip::tcp::acceptor listener(runtime_->executor(),
                                                {boost::asio::ip::address_v4::loopback(), 0});
        port = listener.local_endpoint().port();
        server = mcp::serve(std::move(listener), backend, SecretString(token), access_epoch, access, limits);
    }
    RunningEndpoint(const RunningEndpoint&) = delete;
    RunningEndpoint& operator=(const RunningEndpoint&) = delete;
    ~RunningEndpoint() {
        backend->release.cancel();
        stop();
        runtime_->stop();
    }

    // Ends the access and waits until the server and its connections are gone.
    bool stop() {
        access.cancel();
        return eventually([&] { return server.expired(); }, 10s);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    RequestSpec valid() const {
        RequestSpec spec;
        spec.host = host();
        spec.authorization = "Bearer " + token;
        return spec;
    }

    RequestSpec call(std::string_view tool, std::string_view arguments = "{}") const {
        RequestSpec spec = valid();
        spec.body = R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")" +
                    std::string(tool) + R"(","arguments":)" + std::string(arguments) + "}}";
        return spec;
    }

    // One request on a connection of its own.
    MaybeResponse exchange(const RequestSpec& spec) {
        RawClient client(port);
        client.send(spec.text());
        return client.receive();
    }

    std::unique_ptr<async::Runtime> runtime_;
    std::shared_ptr<StubBackend> backend;
    std::string token;
    async::CancellationToken access;
    std::uint16_t port = 0;
    std::weak_ptr<const mcp::Server> server;
};

} // namespace tolvane::app::test
