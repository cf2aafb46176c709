/*
 * Runs the HTTPS transport of the sync client against a local test service and checks what goes on
 * the wire, what comes back and which sentence a failure carries. Each test takes a fresh route,
 * may inject a behaviour for it before sending, makes a blocking call through the fixture and then
 * often reads the service's log to see how many requests arrived. The log and the injections are
 * keyed by route, which keeps tests sharing one service apart. Proxy and certificate variables
 * belong to the whole process, so tests that set them clear them again before they end.
 */
#include "service_fixture.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/sync_client/transport.hpp"
#include "tolvane/sync_protocol/storage.hpp"
#include "tolvane/testing/heap_watch.hpp"

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_client::transport;
using namespace tolvane::sync_client::testing;
namespace asio = boost::asio;

namespace {

// Tests compare whole sentences, so a change of wording in the transport has to be made here too.
// This one also covers a connection that was made but closed or timed out before any reply headers
// came; kInterrupted is for a reply that had begun.
const std::string kUnreachable = "Cannot reach the sync service with verified HTTPS";
const std::string kOverLimit = "Sync response exceeds its limit";
const std::string kInterrupted = "Sync response interrupted";

// GoogleTest builds a new fixture per test, so each test has its own runtime. Transports are
// locals of the test bodies and are destroyed before the runtime whose executor they use.
class transport_request : public ::testing::Test {
protected:
    async::Runtime runtime{1, 2};

    // The origin is passed with a trailing slash, which the transport drops. An empty ca_name
    // hands over no extra certificate, which leaves the built-in roots alone to decide.
    Transport transport(const SyncService& s, const std::string& ca_name = "ca.pem", Options options = {}) {
        return Transport(runtime.blocking_executor(), s.url + "/", ca_name.empty() ? "" : s.ca(ca_name),
                         std::move(options));
    }

    // Blocks until the request has ended and lets its exception through to the caller. Token and
    // body are moved into the request, so a caller that wants to send them again has to pass a new
    // copy.
    SecretBytes send(Transport& t, Method method, const std::string& route,
                     std::optional<SecretString> token = std::nullopt,
                     std::optional<Body> body = std::nullopt) {
        // The coroutine reads its captures through this closure, so the closure needs a name and
        // must live until run() returns. Calling a temporary lambda and keeping its awaitable
        // would leave dangling references.
        auto call = [&]() -> asio::awaitable<SecretBytes> {
            co_return co_await t.request(method, route, std::move(token), std::move(body));
        };
        return run(runtime, call());
    }

    // The sentence a request fails with, or "(success)".
    std::string failure(Transport& t, Method method, const std::string& route,
                        std::optional<Body> body = std::nullopt) {
        try {
            // The reply is dropped; just the outcome matters here.
            send(t, method, route, std::nullopt, std::move(body));
        } catch (const Error& e) {
            // HttpFailure lands here too, so an error status comes back as "Sync service: CODE
            // (status)". Other exception types pass through and fail the test.
            return e.sentence();
        }
        return "(success)";
    }

    // Works on a route without an injection, where the service answers with the headers it
    // received as a JSON object with lowercase names. A reply that is not JSON makes the parse
    // throw.
    json::Value echo(Transport& t, Method method, const std::string& route, std::optional<SecretString> token,
                     std::optional<Body> body) {
        SecretBytes reply = send(t, method, route, std::move(token), std::move(body));
        return json::parse(reply.view());
    }
};

// The json flag decides the content type that is sent: application/json when set,
// application/octet-stream otherwise. The length comes from the view, so a literal with a zero
// byte inside would be cut at that byte.
Body bytes_body(std::string_view text, bool json) {
    Body body;
    body.bytes.assign(text.begin(), text.end());
    body.json = json;
    return body;
}

} // namespace

TEST_F(transport_request, HeadersFollowTheBody) {
    // The macro declares s, the handle to the running service, so it has to come before the first
    // use of s.
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    Transport t = transport(s);
    struct Case {
        Method method;
        std::optional<Body> body;
        const char* content_type; // nullptr: none sent
    };
    // Not const, because the loop moves each body out. An entry can therefore be sent just once.
    Case cases[] = {
        {Method::Get, std::nullopt, nullptr},
        {Method::Post, std::nullopt, nullptr}, // libcurl would add a form content type here
        {Method::Delete, std::nullopt, nullptr},
        {Method::Post, bytes_body(R"({"a":1})", true), "application/json"},
        {Method::Put, bytes_body("\x01\x02\x03", false), "application/octet-stream"},
    };
    for (auto& c : cases) {
        const std::string route = unique_route("headers");
        json::Value headers = echo(t, c.method, route, SecretString("tok-123"), std::move(c.body));
        // Placed after the request so that a failed check below prints the headers that really
        // arrived.
        SCOPED_TRACE(json::dump(headers));
        EXPECT_EQ(headers.value("authorization", ""), "Bearer tok-123");
        // libcurl can add "Expect: 100-continue" to an upload of its own accord, so its absence
        // has to be checked for the cases with a body as well.
        EXPECT_FALSE(headers.contains("expect"));
        EXPECT_FALSE(headers.contains("accept-encoding"));
        if (c.content_type)
            EXPECT_EQ(headers.value("content-type", ""), c.content_type);
        else
            EXPECT_FALSE(headers.contains("content-type"));
    }
    // Without a token no authorization header at all.
    json::Value headers = echo(t, Method::Get, unique_route("no-token"), std::nullopt, std::nullopt);
    EXPECT_FALSE(headers.contains("authorization"));
}

TEST_F(transport_request, RoutesOutsideTheApiAreRefusedBeforeSending) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    Transport t = transport(s);
    const std::string base = unique_route("route");
    // Covers a bare or missing version prefix, another version, a wrong case, and characters that
    // may not stand in a route: fragment mark, backslash, space, line break and the DEL control
    // byte. The line break matters most, since "\r\nx: y" sent as it is would start a header line
    // of its own.
    const std::string refused[] = {"/v1",      "v1/probe",        "/v2/probe",           "/__test/log",
                                   base + "#", base + "\\x",      base + " x",           base + "\r\nx: y",
                                   "",         "/V1/probe/upper", "/v1/probe\x7f" + base};
    for (const auto& route : refused) {
        SCOPED_TRACE(route);
        EXPECT_EQ(failure(t, Method::Get, route), "Invalid sync route");
    }
    // The sentence alone does not prove that nothing was sent, so the log is asked too. The plain
    // base is included in case a refused route was cut short at the bad character and sent.
    for (const auto& route : {base, base + "#", base + "\\x"})
        EXPECT_TRUE(logged(s, route).empty());
    // A query is allowed (the journal's paging route has one).
    const std::string paged = base + "?epoch=1&revision=0&limit=100";
    EXPECT_EQ(failure(t, Method::Get, paged), "(success)");
    // The log keeps the query as part of the route, so the lookup needs the full string with its
    // parameters.
    EXPECT_EQ(logged(s, paged).size(), 1u);
}

TEST_F(transport_request, OriginWithOrWithoutSlashGivesTheSameRoutes) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    // The origin may end in no slash or one. Two are refused by the constructor, before any route
    // is involved.
    for (const std::string& server : {s.url, s.url + "/", s.url + "//"}) {
        SCOPED_TRACE(server);
        if (server.ends_with("//")) {
            EXPECT_THROW(Transport(runtime.blocking_executor(), server, s.ca("ca.pem")), Error);
            continue;
        }
        Transport t(runtime.blocking_executor(), server, s.ca("ca.pem"));
        // The origin is kept without a slash, and routes bring their own leading one. Joining the
        // two gives a single slash whichever form was passed in.
        EXPECT_EQ(t.origin(), "https://127.0.0.1:" + s.port);
        const std::string route = unique_route("slash");
        send(t, Method::Get, route);
        EXPECT_EQ(logged(s, route).size(), 1u);
    }
}

// Each limit is inclusive: a body of exactly the limit is read in full, one byte more fails. The
// chunked cases matter because a chunked reply announces no length, so the cap has to hold while
// bytes are being counted.
TEST_F(transport_request, BodyCapsAtTheLimitAndOneOver) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    Transport t = transport(s);
    struct Case {
        int status;
        std::size_t size;
        bool chunked;
        std::string expected; // "(success)", a sentence, or "Sync service: ..." for an HttpFailure
    };
    // At the error limit the filler body is still read, but it holds no usable code, hence the
    // general REQUEST_REJECTED. The last case works because the success limit is the larger of the
    // two.
    const Case cases[] = {
        {200, kSuccessBodyLimit, false, "(success)"},
        {200, kSuccessBodyLimit, true, "(success)"},
        {200, kSuccessBodyLimit + 1, false, kOverLimit},
        {200, kSuccessBodyLimit + 1, true, kOverLimit},
        {409, kErrorBodyLimit, false, "Sync service: REQUEST_REJECTED (409)"},
        {409, kErrorBodyLimit, true, "Sync service: REQUEST_REJECTED (409)"},
        {409, kErrorBodyLimit + 1, false, kOverLimit},
        {500, kErrorBodyLimit + 1, true, kOverLimit},
        // An error reply may not use the success limit.
        {404, kSuccessBodyLimit, false, kOverLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.size << (c.chunked ? " chunked" : ""));
        const std::string route = unique_route("cap");
        // The injection must be in place before the request goes out, and the fresh route ties it
        // to this one case.
        inject(s, {{"path", route},
                   {"mode", "reply"},
                   {"status", c.status},
                   {"bodySize", c.size},
                   {"chunked", c.chunked}});
        if (c.expected == "(success)") {
            SecretBytes reply = send(t, Method::Get, route);
            EXPECT_EQ(reply.size(), c.size);
        } else {
            EXPECT_EQ(failure(t, Method::Get, route), c.expected);
        }
    }
}

TEST_F(transport_request, AnnouncedLengthOverTheLimitIsRefusedWithoutReading) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    // The double announces the length and then sends nothing: only a refusal at the headers ends the
    // request before its time-out, which would otherwise report an interruption.
    Transport t = transport(s, "ca.pem",
                            Options{{std::chrono::milliseconds(10000), std::chrono::milliseconds(3000)}, {}});
    for (auto [status, announce] :
         {std::pair{200, kSuccessBodyLimit + 1}, std::pair{409, kErrorBodyLimit + 1}}) {
        const std::string route = unique_route("announce");
        inject(s, {{"path", route}, {"mode", "reply"}, {"status", status}, {"announce", announce}});
        EXPECT_EQ(failure(t, Method::Get, route), kOverLimit);
    }
    // The counterpart to the loop above: a length of exactly the limit passes the header check,
    // the transport waits for a body that never comes, and the time-out gives the other sentence.
    // This shows that the two outcomes can be told apart.
    const std::string route = unique_route("announce-at-limit");
    inject(s, {{"path", route}, {"mode", "reply"}, {"status", 200}, {"announce", kSuccessBodyLimit}});
    EXPECT_EQ(failure(t, Method::Get, route), kInterrupted);
}

TEST_F(transport_request, ErrorCodeRule) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    Transport t = transport(s);
    // The longest code that is accepted. One of the cases below appends another 'A' to make 65
    // characters, and that falls back to REQUEST_REJECTED.
    const std::string code64(64, 'A');
    struct Case {
        int status;
        std::string body;
        std::string code;
    };
    // A code is taken over when it is a string of at most 64 characters, here capitals and
    // underscores, under a single "error" object. An empty string passes too, giving "Sync
    // service:  (401)" with two spaces. Lowercase, a hyphen, a number, a repeated "error" key or a
    // body that is not JSON yields REQUEST_REJECTED, while the status is kept in each case.
    const Case cases[] = {
        {409, R"({"error":{"code":"STALE_REVISION"}})", "STALE_REVISION"},
        {409, R"({"error":{"code":"WRONG_EPOCH"},"detail":"ignored"})", "WRONG_EPOCH"},
        {401, R"({"error":{"code":""}})", ""},
        {403, R"({"error":{"code":")" + code64 + R"("}})", code64},
        {409, R"({"error":{"code":")" + code64 + R"(A"}})", "REQUEST_REJECTED"},
        {409, R"({"error":{"code":"stale"}})", "REQUEST_REJECTED"},
        {409, R"({"error":{"code":"STALE-REVISION"}})", "REQUEST_REJECTED"},
        {409, R"({"error":{"code":7}})", "REQUEST_REJECTED"},
        {409, R"({"error":"STALE_REVISION"})", "REQUEST_REJECTED"},
        {409, R"({"error":{"code":"A"},"error":{"code":"B"}})", "REQUEST_REJECTED"},
        {409, "not json", "REQUEST_REJECTED"},
        {500, "", "REQUEST_REJECTED"},
        {302, "", "REQUEST_REJECTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string route = unique_route("code");
        inject(s, {{"path", route}, {"mode", "reply"}, {"status", c.status}, {"body", c.body}});
        try {
            send(t, Method::Post, route);
            // Reached when send() returned normally. Without it a request that wrongly succeeded
            // would skip the checks in the handler unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const HttpFailure& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.sentence(), "Sync service: " + c.code + " (" + std::to_string(c.status) + ")");
            // Callers find it again behind an outer sentence.
            auto found = HttpFailure::find(Error("Sync stopped", e));
            // ASSERT rather than EXPECT, because the next lines dereference the result.
            ASSERT_TRUE(found);
            EXPECT_EQ(found->status(), c.status);
            EXPECT_EQ(found->code(), c.code);
        }
        // One entry means that an error status, 500 included, does not lead to a second attempt.
        EXPECT_EQ(logged(s, route).size(), 1u);
    }
    // An ordinary Error is not reported as a service failure, though its sentence has the same
    // outline with a lowercase code.
    EXPECT_FALSE(HttpFailure::find(Error("Sync service: lower (409)")));
}

TEST_F(transport_request, RedirectIsNotFollowed) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    Transport t = transport(s);
    const std::string route = unique_route("redirect");
    const std::string target = unique_route("redirect-target");
    // The target lies on the same service, so a followed redirect would succeed and show up in the
    // log under its own route.
    inject(s, {{"path", route},
               {"mode", "reply"},
               {"status", 302},
               {"body", ""},
               {"headers", {{"location", s.url + target}}}});
    EXPECT_EQ(failure(t, Method::Get, route), "Sync service: REQUEST_REJECTED (302)");
    EXPECT_EQ(logged(s, route).size(), 1u);
    EXPECT_TRUE(logged(s, target).empty());
}

TEST_F(transport_request, TrustIsTheBuiltInRootsPlusTheGivenCas) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    const std::string route = unique_route("trust");
    {
        Transport right = transport(s, "ca.pem");
        EXPECT_EQ(failure(right, Method::Get, route), "(success)");
        // Sixteen certificates are the most that is accepted; the file with seventeen is refused
        // further down.
        Transport sixteen = transport(s, "ca16.pem");
        EXPECT_EQ(failure(sixteen, Method::Get, route), "(success)");
    }
    Transport wrong = transport(s, "other-ca.pem");
    EXPECT_EQ(failure(wrong, Method::Get, route), kUnreachable);
    // The test CA is not among the built-in roots, so without it the service's certificate cannot
    // be verified.
    Transport builtin_only = transport(s, "");
    EXPECT_EQ(failure(builtin_only, Method::Get, route), kUnreachable);

    // Builds a transport and sends nothing, so these refusals come from the constructor and not
    // from a failed handshake.
    auto refusal = [&](const std::string& name) {
        try {
            transport(s, name);
        } catch (const Error& e) {
            return e.sentence();
        }
        // The explicit std::string gives both returns the same type, which the deduced return type
        // of the lambda requires.
        return std::string("(accepted)");
    };
    EXPECT_EQ(refusal("ca17.pem"), "Provide one to sixteen CA certificates");
    EXPECT_EQ(refusal("leaf-only.pem"), "Invalid trusted CA certificate");
    EXPECT_EQ(refusal("leaf.pem"), "Invalid trusted CA certificate");
}

TEST_F(transport_request, SystemStoreVariablesDoNotWidenTrust) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    // OpenSSL's default paths would trust the test CA through these; the transport never loads them.
    setenv("SSL_CERT_FILE", (s.ca_dir / "ca.pem").c_str(), 1);
    // Both variables are set before the transports are built, so a lookup at construction would be
    // noticed as well as one at request time.
    setenv("SSL_CERT_DIR", (s.ca_dir / "capdir").c_str(), 1);
    Transport builtin_only = transport(s, "");
    Transport unrelated = transport(s, "other-ca.pem");
    const std::string route = unique_route("leak");
    EXPECT_EQ(failure(builtin_only, Method::Get, route), kUnreachable);
    EXPECT_EQ(failure(unrelated, Method::Get, route), kUnreachable);
    // The checks above are EXPECT, which carry on after a failure, so the variables are still
    // cleared for the tests that follow.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    EXPECT_TRUE(logged(s, route).empty());
}

TEST_F(transport_request, ProxyFromTheEnvironment) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    // The proxy's log grows across tests, so what counts is the rise in matching lines, not their
    // number.
    auto proxy_lines = [&] {
        std::ifstream in(s.proxy_log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    };
    const std::string connect = "CONNECT 127.0.0.1:" + s.port;
    const auto earlier = proxy_lines();
    const auto before = std::count(earlier.begin(), earlier.end(), connect);

    // Set before the transport is built and left in place until both requests are done.
    setenv("HTTPS_PROXY", ("http://127.0.0.1:" + s.proxy_port).c_str(), 1);
    {
        Transport t = transport(s);
        const std::string route = unique_route("proxied");
        EXPECT_EQ(failure(t, Method::Get, route), "(success)");
        // Together with the CONNECT line checked below, this shows that the request reached the
        // service through the tunnel.
        EXPECT_EQ(logged(s, route).size(), 1u);
    }
    const auto lines = proxy_lines();
    EXPECT_GT(std::count(lines.begin(), lines.end(), connect), before);

    // A proxy that is not there is still a proxy: the request fails instead of going direct.
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    {
        Transport t = transport(s);
        const std::string route = unique_route("dead-proxy");
        EXPECT_EQ(failure(t, Method::Get, route), kUnreachable);
        EXPECT_TRUE(logged(s, route).empty());
    }
    unsetenv("HTTPS_PROXY");
}

TEST_F(transport_request, StallsEndWithTheTimeOuts) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    // Both limits lie well under the 5000 ms stall injected below, so it is the client that gives
    // up and not the service that resumes.
    const Options short_limits{{std::chrono::milliseconds(400), std::chrono::milliseconds(1200)}, {}};
    {
        // A server that accepts TCP and never completes the TLS handshake.
        Transport t(runtime.blocking_executor(), "https://127.0.0.1:" + s.tarpit_port, s.ca("ca.pem"),
                    short_limits);
        EXPECT_EQ(failure(t, Method::Get, unique_route("stall-tls")), kUnreachable);
    }
    Transport t = transport(s, "ca.pem", short_limits);
    struct Case {
        const char* mode;
        std::string expected;
    };
    // The sentence depends on how far the reply got. With no headers received it is the
    // unreachable one, even if the service has already acted on the request; once the body has
    // been started it is the interrupted one.
    const Case cases[] = {
        {"stall-headers", kUnreachable},
        {"apply-then-drop", kUnreachable},
        {"stall-body", kInterrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string route = unique_route(c.mode);
        inject(s, {{"path", route}, {"mode", c.mode}, {"bodySize", 4096}, {"stallMs", 5000}});
        EXPECT_EQ(failure(t, Method::Get, route), c.expected);
    }
}

TEST_F(transport_request, CancellationEndsAStalledTransfer) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    Transport t = transport(s); // the real 25 s time-out: only the cancellation can end it early
    const std::string route = unique_route("cancel");
    inject(s, {{"path", route}, {"mode", "stall-headers"}, {"stallMs", 20000}});
    async::CancellationToken token;
    auto flow = [&]() -> asio::awaitable<bool> {
        auto cancel_soon = [&]() -> asio::awaitable<void> {
            co_await async::sleep_for(std::chrono::milliseconds(300));
            token.cancel();
        };
        // Spawned beside the request instead of awaited. Awaiting it would cancel the token before
        // the request had begun, and no running transfer would be tested.
        asio::co_spawn(co_await asio::this_coro::executor, cancel_soon(), asio::detached);
        auto reply =
            co_await async::until_cancelled(token, t.request(Method::Get, route, std::nullopt, std::nullopt));
        // An empty optional stands for "cancelled before a reply came", so the flow returns false
        // on the expected path.
        co_return reply.has_value();
    };
    // The cancellation is due after 300 ms and the injected stall lasts 20 s. The bound of 10 s
    // between them tells the two endings apart and leaves room for a slow machine.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(runtime, flow()));
    // Far below the 25 s the transfer would otherwise take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The transport stays usable for the next request.
    EXPECT_EQ(failure(t, Method::Get, unique_route("after-cancel")), "(success)");
}

TEST_F(transport_request, JsonRepliesAndTheEnvelope) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    Transport t = transport(s);
    // Returns the route it has prepared, so the injection is done by the time a caller can send to
    // that route.
    auto reply_with = [&](const std::string& body) {
        const std::string route = unique_route("envelope");
        inject(s, {{"path", route}, {"mode", "reply"}, {"status", 200}, {"body", body}});
        return route;
    };
    auto head = [&](const std::string& body) {
        // The init capture runs reply_with() when the lambda is made, and the closure then owns
        // the route for as long as the coroutine needs it.
        auto call = [&, route = reply_with(body)]() -> asio::awaitable<sync_protocol::Head> {
            co_return (co_await t.json<Data<sync_protocol::Head>>(Method::Get, route, std::nullopt)).data;
        };
        return run(runtime, call());
    };
    auto refusal = [&](const std::string& body) {
        try {
            head(body);
        } catch (const Error& e) {
            // The reader's detail (which may quote the reply) is not kept behind the sentence.
            EXPECT_EQ(e.chain().size(), 1u);
            return e.sentence();
        }
        return std::string("(accepted)");
    };
    // Unknown members beside "data" are ignored, and a null commitId is accepted.
    sync_protocol::Head h = head(R"({"data":{"revision":3,"epoch":1,"commitId":null},"extra":{"x":1}})");
    EXPECT_EQ(h.revision, 3u);
    EXPECT_EQ(h.epoch, 1u);

    // 200 arrays opened and never closed, to check that deep nesting ends in the same refusal as
    // other bad input.
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "[";
    // The reader is strict about form: repeated keys are refused at either level, even with equal
    // values, and so are a missing envelope, a number given as a string, text after the end, a
    // leading UTF-8 byte order mark and an empty body.
    const std::string refused[] = {
        R"({"data":{"revision":3,"epoch":1,"commitId":null},"data":{"revision":4,"epoch":1,"commitId":null}})",
        R"({})",
        R"({"revision":3,"epoch":1,"commitId":null})",
        R"([{"revision":3,"epoch":1,"commitId":null}])",
        R"({"data":{"revision":"3","epoch":1,"commitId":null}})",
        R"({"data":{"revision":3,"revision":3,"epoch":1,"commitId":null}})",
        R"({"data":{"revision":3,"epoch":1,"commitId":null}} trailing)",
        "{\"data\":" + deep,
        "\xef\xbb\xbf{\"data\":{\"revision\":3,\"epoch\":1,\"commitId\":null}}",
        "",
    };
    for (const auto& body : refused) {
        // Cut to 80 characters because the nested case is 208 long.
        SCOPED_TRACE(body.substr(0, 80));
        EXPECT_EQ(refusal(body), "Invalid sync response");
    }

    // A list inside the envelope, read element by element.
    auto list = [&]() -> asio::awaitable<std::vector<json::Value>> {
        co_return (co_await t.json<Data<std::vector<json::Value>>>(
                       Method::Get, reply_with(R"({"data":[1,"a",{}]})"), std::nullopt))
            .data;
    };
    EXPECT_EQ(run(runtime, list()).size(), 3u);

    // empty() drops whatever the reply holds, JSON or not.
    auto dropped = [&]() -> asio::awaitable<void> {
        co_await t.empty(Method::Post, reply_with("not json at all"), std::nullopt);
    };
    EXPECT_NO_THROW(run(runtime, dropped()));
}

TEST_F(transport_request, JsonRequestBodiesAreCompactWithSortedKeys) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    Transport t = transport(s);
    const std::string route = unique_route("json-body");
    // The keys are given out of order at both levels, so the expected text below has them sorted
    // in the inner object too.
    json::Value record = {{"requestId", "r1"}, {"b", 2}, {"a", {{"z", 1}, {"y", nullptr}}}};
    auto call = [&]() -> asio::awaitable<json::Value> {
        co_return co_await t.json<json::Value>(Method::Post, route, std::nullopt, JsonBody(record));
    };
    json::Value headers = run(runtime, call());
    EXPECT_EQ(headers.value("content-type", ""), "application/json");
    auto entries = logged(s, route);
    ASSERT_EQ(entries.size(), 1u);
    const std::string compact = R"({"a":{"y":null,"z":1},"b":2,"requestId":"r1"})";
    // The logged body has been parsed and is dumped again for the next check, so it could not
    // reveal extra white space. The length does: 45 bytes for this record.
    EXPECT_EQ(entries[0]["bodyLength"], compact.size());
    EXPECT_EQ(json::dump(entries[0]["body"]), compact);

    // A record with a writer of its own keeps its field order.
    sync_protocol::Commit commit;
    commit.commit_id = std::string(32, 'c');
    commit.base_revision = 4;
    commit.epoch = 1;
    const std::string commit_route = unique_route("commit-body");
    auto post = [&]() -> asio::awaitable<void> {
        co_await t.empty(Method::Post, commit_route, std::nullopt, JsonBody(commit));
    };
    run(runtime, post());
    auto commit_entries = logged(s, commit_route);
    ASSERT_EQ(commit_entries.size(), 1u);
    // Measured against the record's own writer, so the expectation follows when fields are added
    // to it.
    EXPECT_EQ(commit_entries[0]["bodyLength"], commit.to_json().size());
}

TEST_F(transport_request, ALostReplyToAChangeIsNeverResent) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    Transport t = transport(s);
    // A first request leaves a pooled connection behind, which is where libcurl would resend.
    EXPECT_EQ(failure(t, Method::Get, unique_route("warm")), "(success)");
    for (Method method : {Method::Post, Method::Put, Method::Delete}) {
        const std::string route = unique_route("lost-reply");
        // The service carries out the request and then closes without replying. The caller sees
        // the unreachable sentence although the change was made, so that sentence must not be read
        // as "nothing happened".
        inject(s, {{"path", route}, {"mode", "apply-then-drop"}});
        EXPECT_EQ(failure(t, method, route, bytes_body(R"({"requestId":"r"})", true)), kUnreachable);
        // Exactly one entry: the change arrived and was not sent a second time.
        EXPECT_EQ(logged(s, route).size(), 1u);
    }
}

TEST_F(transport_request, BuffersThatHeldSecretsAreWipedWhenReleased) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    Transport t = transport(s);
    // The three secrets differ from one another and are long enough to lie on the heap in the
    // common standard libraries, not inside the string object, where a heap watch would miss them.
    // These originals are released after the watch has ended.
    const std::string reply_token(64, 'r');
    const std::string bearer(64, 'b');
    const std::string password = "correct horse battery staple, a long one";
    const std::string route = unique_route("wipe");
    inject(s, {{"path", route},
               {"mode", "reply"},
               {"status", 200},
               {"body", R"({"accessToken":")" + reply_token + R"(","sessionId":"s"})"}});
    // Made outside the watch: the JSON library's own construction copies leave unwiped temporaries.
    json::Value request = {{"password", password}};
    // Runs the lambda and counts heap blocks that are released while they still hold one of the
    // patterns. Everything that handles the secrets has to be finished and wiped inside it.
    const int leaks = tolvane::testing::released_blocks_holding(
        {tolvane::testing::pattern(reply_token), tolvane::testing::pattern(bearer),
         tolvane::testing::pattern(password)},
        [&] {
            auto call = [&]() -> asio::awaitable<json::Value> {
                co_return co_await t.json<json::Value>(Method::Post, route, SecretString(bearer),
                                                       JsonBody(request));
            };
            json::Value reply = run(runtime, call());
            // Compares in place through get_ref. Fetching the token by value would make a copy
            // that nobody wipes, and the count would no longer be about the transport.
            EXPECT_TRUE(reply["accessToken"].get_ref<const std::string&>() == reply_token);
            // The JSON values do not clear their strings when destroyed, so both are wiped by hand
            // before their memory is released.
            json::wipe(reply);
            json::wipe(request);
        });
    EXPECT_EQ(leaks, 0);
}

TEST_F(transport_request, PlatformProxyOnlyWithoutOneInTheEnvironment) {
    TOLVANE_REQUIRE_SYNC_SERVICE(s);
    // Any of these left over from the surrounding shell could take precedence, and the callback
    // would then never be asked.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
    // Atomic because the callback need not run on the test's own thread. The callback holds
    // references to these locals, so they are declared before the transports that use it.
    std::atomic<int> asked{0};
    std::string asked_for;
    Options options;
    options.platform_proxy = [&](const std::string& url) -> std::optional<std::string> {
        ++asked;
        asked_for = url;
        return "http://127.0.0.1:" + s.proxy_port;
    };
    const std::string connect = "CONNECT 127.0.0.1:" + s.port;
    auto tunnels = [&] {
        std::ifstream in(s.proxy_log);
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line == connect;
        return n;
    };
    const int before = tunnels();
    {
        Transport t = transport(s, "ca.pem", options);
        const std::string route = unique_route("platform-proxy");
        EXPECT_EQ(failure(t, Method::Get, route), "(success)");
        EXPECT_EQ(asked.load(), 1);
        // The callback receives the full request address including the route, not just the origin.
        EXPECT_EQ(asked_for, s.url + route);
    }
    EXPECT_GT(tunnels(), before);

    // A proxy in the environment wins; the platform is not asked.
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    // The transport gets a copy of the options, so they can be reused here and changed further
    // down without affecting those built earlier.
    Transport t = transport(s, "ca.pem", options);
    EXPECT_EQ(failure(t, Method::Get, unique_route("env-wins")), kUnreachable);
    // Still 1, the count from the first request, so the callback was not consulted even though the
    // environment's proxy could not be reached.
    EXPECT_EQ(asked.load(), 1);
    unsetenv("HTTPS_PROXY");

    // No answer from the platform: straight to the service.
    options.platform_proxy = [](const std::string&) -> std::optional<std::string> {
        return std::nullopt;
    };
    // Built after HTTPS_PROXY has been cleared, so neither source names a proxy.
    Transport direct = transport(s, "ca.pem", options);
    EXPECT_EQ(failure(direct, Method::Get, unique_route("direct")), "(success)");
}
