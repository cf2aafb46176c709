#include "tolvane/app/mcp/endpoint.hpp"

#include "rpc.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/async/semaphore.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/secret.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

namespace tolvane::app::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Request headers are small; a longer one is refused by the parser before any check runs.
constexpr std::uint32_t kHeaderLimit = 8192;
// What a chunked body may take off the socket beyond its decoded limit, for its chunk lines and trailer:
// a full-size body still fits in some hundreds of chunks.
constexpr std::size_t kChunkFraming = 4096;
// After a refusal whose body was never read, what the client still sends is read and dropped for a short
// while before the socket closes, so that closing does not reset the connection before the reply is read.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kDrainBytes = 256 * 1024;

void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace

// One accepted connection. Everything of a server runs on one strand, so the shutdown can close the
// connections that wait for a request without racing their reads.
struct Connection {
    explicit Connection(tcp::socket socket)
        : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    // No complete head of the next request yet: from the accept, and again after every reply.
    bool waiting_for_request = true;
    Clock::time_point waiting_since = Clock::now();
};

struct Server {
    Server(std::uint16_t port, std::shared_ptr<Backend> backend_, SecretString token, std::uint64_t epoch,
           async::CancellationToken cancel, Limits limits_)
        : expected_host("127.0.0.1:" + std::to_string(port))
        , alternative_host("localhost:" + std::to_string(port))
        , in_flight(limits_.in_flight)
        , window_start(Clock::now())
        , backend(std::move(backend_))
        , access_epoch(epoch)
        , access_cancel(std::move(cancel))
        , limits(limits_) {
        expected_authorization.append("Bearer ");
        expected_authorization.append(token.view());
    }

    const std::string expected_host;
    const std::string alternative_host;
    SecretString expected_authorization; // wiped when the server state goes
    async::Semaphore in_flight;

    std::mutex rate_mutex; // never held across a wait
    Clock::time_point window_start;
    std::uint16_t window_count = 0;

    const std::shared_ptr<Backend> backend;
    const std::uint64_t access_epoch;
    const async::CancellationToken access_cancel;
    const Limits limits;

    // On the strand only.
    bool stopping = false;
    std::unordered_set<std::shared_ptr<Connection>> connections;
};

namespace {

// The request's header carries the bearer token: its fields and the bytes read off the socket live in
// memory that is wiped when released.
using WipedAllocator = WipingAllocator<char>;
using Request = http::request<http::string_body, http::basic_fields<WipedAllocator>>;
using Parser = http::request_parser<http::string_body, WipedAllocator>;
using Buffer = beast::basic_flat_buffer<WipedAllocator>;

// What one request is answered with, and whether the connection ends after it.
struct Reply {
    http::status status = http::status::ok;
    std::string json; // empty: a bare status without content type
    bool allow_post = false;
    bool close = false;
};

Reply bare(http::status status, bool close = false) {
    return Reply{status, {}, false, close};
}

Reply json_reply(std::string body) {
    return Reply{http::status::ok, std::move(body), false, false};
}

// The one value of a header that must appear exactly once; a repeated header matches nothing.
std::optional<std::string_view> single_field(const Request& request, http::field field) {
    if (request.count(field) != 1)
        return std::nullopt;
    const auto value = request[field];
    return std::string_view(value.data(), value.size());
}

bool host_allowed(const Server& server, const Request& request) {
    const auto host = single_field(request, http::field::host);
    return host && (*host == server.expected_host || *host == server.alternative_host);
}

bool origin_allowed(const Server& server, const Request& request) {
    const auto count = request.count(http::field::origin);
    if (count == 0)
        return true;
    const auto origin = single_field(request, http::field::origin);
    return origin &&
           (*origin == "http://" + server.expected_host || *origin == "http://" + server.alternative_host);
}

bool token_matches(const Server& server, const Request& request) {
    const auto given = single_field(request, http::field::authorization).value_or(std::string_view());
    const auto& expected = server.expected_authorization;
    return given.size() == expected.size() && secure_equal(given.data(), expected.data(), expected.size());
}

bool version_accepted(const Request& request) {
    const auto it = request.find("mcp-protocol-version");
    if (it == request.end())
        return true;
    const std::string_view version(it->value().data(), it->value().size());
    return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) != kProtocolVersions.end();
}

// Restarts the window once it has run out; the count saturates, so a refused burst never wraps round into
// being admitted again.
bool admitted_by_rate(Server& server) {
    std::lock_guard lock(server.rate_mutex);
    const auto now = Clock::now();
    if (now - server.window_start >= server.limits.rate_window) {
        server.window_start = now;
        server.window_count = 1;
        return true;
    }
    if (server.window_count < std::numeric_limits<std::uint16_t>::max())
        ++server.window_count;
    return server.window_count <= server.limits.requests_per_window;
}

asio::awaitable<bool> access_is_live(const Server& server) {
    if (server.access_cancel.is_cancelled())
        co_return false;
    try {
        co_await server.backend->check_access();
    } catch (...) {
        co_return false;
    }
    co_return server.access_epoch == server.backend->lock_epoch();
}

std::string_view path_of(beast::string_view target) {
    const std::string_view t(target.data(), target.size());
    return t.substr(0, t.find('?'));
}

bool expects_continue(const Request& request) {
    return beast::iequals(request[http::field::expect], "100-continue");
}

// Feeds what the buffer holds to the parser; false when the body is malformed or over its limit.
bool parse_buffered(Buffer& buffer, Parser& parser) {
    while (buffer.size() > 0 && !parser.is_done()) {
        beast::error_code ec;
        const auto used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_more)
            return true;
        if (ec)
            return false;
        if (used == 0)
            return true;
    }
    return true;
}

// Reads the body by single socket reads, each raced against what is left of the deadline; false when the
// deadline passes, the client goes away or the body is refused. Racing one composed read of the whole body
// instead could lose the time-out when it fired just as a piece arrived: the read then waited on the client.
// Every byte taken off the socket counts against `allowance`, the chunk framing included: the parser bounds
// only the body it decodes, and a chunk line, extension or trailer that never ends would otherwise be
// buffered without limit. Once the allowance is taken, nothing more is read.
asio::awaitable<bool> read_body(Connection& connection, Buffer& buffer, Parser& parser,
                                async::Clock::time_point deadline, std::size_t allowance) {
    constexpr std::size_t kReadPiece = 16 * 1024;
    std::size_t taken = buffer.size(); // read together with the header
    for (;;) {
        if (!parse_buffered(buffer, parser))
            co_return false;
        if (parser.is_done())
            co_return true;
        const auto left = deadline - async::Clock::now();
        if (left <= async::Clock::duration::zero() || taken >= allowance)
            co_return false;
        const std::size_t piece = std::min(kReadPiece, allowance - taken);
        auto read = connection.stream.socket().async_read_some(buffer.prepare(piece), kTuple);
        auto step = co_await async::with_timeout(std::move(read), left);
        if (!step || std::get<0>(*step))
            co_return false;
        buffer.commit(std::get<1>(*step));
        taken += std::get<1>(*step);
    }
}

asio::awaitable<Reply> read_and_answer(Server& server, Connection& connection, Buffer& buffer,
                                       Parser& parser) {
    // A body announced beyond the limit is refused without reading any of it.
    if (const auto length = parser.content_length(); length && *length > server.limits.max_body)
        co_return bare(http::status::payload_too_large, true);
    if (expects_continue(parser.get())) {
        http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
        connection.stream.expires_after(server.limits.write_time);
        auto [ec, sent] = co_await http::async_write(connection.stream, go_on, kTuple);
        if (ec)
            co_return bare(http::status::payload_too_large, true);
    }
    // The parser counts the decoded body; no body octet has been parsed yet, so its limit may be set now.
    parser.body_limit(server.limits.max_body);
    connection.stream.expires_never();
    const auto deadline = async::Clock::now() + server.limits.body_time;
    if (!co_await read_body(connection, buffer, parser, deadline, server.limits.max_body + kChunkFraming))
        co_return bare(http::status::payload_too_large, true);

    RpcAnswer answer = co_await mcp::answer(*server.backend, parser.get().body(), server.limits.tool_time);
    switch (answer.kind) {
    case RpcAnswer::Kind::Notification:
        co_return bare(http::status::accepted);
    case RpcAnswer::Kind::Error:
        co_return json_reply(std::move(answer.reply));
    case RpcAnswer::Kind::Result:
        break;
    }
    // Nothing is answered once the access has ended, even a result computed while it was live.
    if (!co_await access_is_live(server))
        co_return bare(http::status::locked);
    co_return json_reply(std::move(answer.reply));
}

// The checks in their fixed order; the first one that fails decides the reply.
asio::awaitable<Reply> handle(Server& server, Connection& connection, Buffer& buffer, Parser& parser) {
    const Request& request = parser.get();
    // A refusal leaves the body unread: the connection must end with it, or the body would be read as
    // the next request.
    const bool unread_body = parser.chunked() || parser.content_length().value_or(0) > 0;
    const auto refuse = [unread_body](http::status status) {
        return Reply{status, {}, false, unread_body};
    };

    if (path_of(request.target()) != "/mcp")
        co_return refuse(http::status::not_found);
    if (!host_allowed(server, request) || !origin_allowed(server, request))
        co_return refuse(http::status::forbidden);
    if (!token_matches(server, request))
        co_return refuse(http::status::unauthorized);
    if (!co_await access_is_live(server))
        co_return refuse(http::status::locked);
    if (request.method() != http::verb::post) {
        auto reply = refuse(http::status::method_not_allowed);
        reply.allow_post = true;
        co_return reply;
    }
    if (!version_accepted(request))
        co_return refuse(http::status::bad_request);
    auto permit = server.in_flight.try_acquire(); // held until the reply is built
    if (!permit)
        co_return refuse(http::status::too_many_requests);
    if (!admitted_by_rate(server))
        co_return refuse(http::status::too_many_requests);
    co_return co_await read_and_answer(server, connection, buffer, parser);
}

http::response<http::string_body> to_response(Reply reply, unsigned version, bool keep_alive) {
    http::response<http::string_body> response{reply.status, version};
    if (!reply.json.empty()) {
        response.set(http::field::content_type, "application/json");
        response.body() = std::move(reply.json);
    }
    if (reply.allow_post)
        response.set(http::field::allow, "POST");
    response.keep_alive(keep_alive);
    response.prepare_payload();
    return response;
}

asio::awaitable<void> drain_and_close(Connection& connection) {
    beast::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection.stream.expires_after(kDrainTime);
    char scratch[4096];
    for (std::size_t total = 0; total < kDrainBytes;) {
        auto [ec, n] = co_await connection.stream.async_read_some(asio::buffer(scratch), kTuple);
        if (ec)
            break;
        total += n;
    }
    connection.stream.close();
}

// Reads the next request's head; false when it is not complete in time, or the connection ended or was
// closed to make room. A new connection's head has the head time from the accept. A kept-alive one may
// first wait idle for the next request; its head's clock starts with the first byte of it.
asio::awaitable<bool> read_head(Server& server, Connection& connection, Buffer& buffer, Parser& parser,
                                bool kept_alive) {
    constexpr std::size_t kFirstPiece = 4096;
    if (kept_alive) {
        connection.waiting_for_request = true;
        connection.waiting_since = Clock::now();
    }
    bool complete = true;
    if (kept_alive && buffer.size() == 0) {
        connection.stream.expires_after(server.limits.idle_time);
        auto [error, n] = co_await connection.stream.async_read_some(buffer.prepare(kFirstPiece), kTuple);
        buffer.commit(n);
        complete = !error;
    }
    if (complete) {
        connection.stream.expires_after(server.limits.head_time);
        auto [error, size] = co_await http::async_read_header(connection.stream, buffer, parser, kTuple);
        complete = !error;
    }
    connection.waiting_for_request = false;
    connection.stream.expires_never();
    // A head that completed just as the connection was closed to make room is not served.
    const bool served = complete && connection.stream.socket().is_open();
    co_return served;
}

// Requests one after another on a kept-alive connection, until one ends it.
asio::awaitable<void> exchange_requests(Server& server, Connection& connection) {
    Buffer buffer;
    bool drain = false;
    for (bool kept_alive = false; !server.stopping; kept_alive = true) {
        Parser parser;
        // The checks on the header come first, so no body limit may refuse the request while its header
        // is read; the body is bounded once the checks have passed.
        parser.body_limit(boost::none);
        parser.header_limit(kHeaderLimit);
        if (!co_await read_head(server, connection, buffer, parser, kept_alive))
            break;

        Reply reply = co_await handle(server, connection, buffer, parser);
        const bool last = reply.close || server.stopping || !parser.get().keep_alive();
        auto response = to_response(std::move(reply), parser.get().version(), !last);
        connection.stream.expires_after(server.limits.write_time);
        auto [write_error, sent] = co_await http::async_write(connection.stream, response, kTuple);
        if (write_error)
            break;
        if (last) {
            drain = true;
            break;
        }
    }
    if (drain)
        co_await drain_and_close(connection);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server> server,
                                       std::shared_ptr<Connection> connection) {
    try {
        co_await exchange_requests(*server, *connection);
    } catch (...) {
        // The connection ends; the server goes on.
    }
    beast::error_code ignored;
    connection->stream.socket().close(ignored);
    server->connections.erase(connection);
}

// At the cap, the connection that has waited longest for a complete head is closed: holding such a
// connection costs a client nothing, so refusing newcomers instead would let a few slow senders lock every
// real client out. A connection inside a request is never cut; false when every one is.
bool make_room(Server& server) {
    std::shared_ptr<Connection> longest;
    for (const auto& connection : server.connections)
        if (connection->waiting_for_request &&
            (!longest || connection->waiting_since < longest->waiting_since))
            longest = connection;
    if (!longest)
        return false;
    beast::error_code ignored;
    longest->stream.socket().close(ignored);
    server.connections.erase(longest);
    return true;
}

asio::awaitable<void> accept_connections(std::shared_ptr<Server> server, tcp::acceptor& listener) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [error, socket] = co_await listener.async_accept(executor, kTuple);
        if (error == asio::error::operation_aborted)
            co_return;
        if (error) {
            // Out of descriptors, or the like: try again shortly rather than spin.
            co_await async::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        close_on_exec(socket.native_handle());
        if (server->connections.size() >= server->limits.max_connections && !make_room(*server)) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        server->connections.insert(connection);
        asio::co_spawn(executor, serve_connection(server, std::move(connection)), [](std::exception_ptr) {});
    }
}

asio::awaitable<void> run_server(std::shared_ptr<Server> server, tcp::acceptor listener) {
    co_await async::until_cancelled(server->access_cancel, accept_connections(server, listener));
    server->stopping = true;
    beast::error_code ignored;
    listener.close(ignored);
    // Connections waiting for a request end now; those inside a request answer it (423) and then end.
    for (const auto& connection : server->connections)
        if (connection->waiting_for_request)
            connection->stream.socket().close(ignored);
}

} // namespace

std::weak_ptr<const Server> serve(tcp::acceptor listener, std::shared_ptr<Backend> backend,
                                  SecretString token, std::uint64_t access_epoch,
                                  async::CancellationToken access_cancel, Limits limits) {
    beast::error_code error;
    const auto local = listener.local_endpoint(error);
    if (error)
        throw Error(error.message());
    close_on_exec(listener.native_handle());
    auto server = std::make_shared<Server>(local.port(), std::move(backend), std::move(token), access_epoch,
                                           std::move(access_cancel), limits);
    auto strand = asio::make_strand(listener.get_executor());
    asio::co_spawn(strand, run_server(server, std::move(listener)), [](std::exception_ptr) {});
    return server;
}

} // namespace tolvane::app::mcp
