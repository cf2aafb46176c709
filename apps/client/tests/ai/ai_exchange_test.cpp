// The HTTP exchange with an AI provider against the fake provider on loopback: caps, time-outs, statuses,
// no proxy, only the built-in roots, and cancellation.

#include "fake_provider.hpp"
#include "tolvane/app/ai/request.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

using namespace tolvane;
using namespace tolvane::app;
using namespace std::chrono_literals;

namespace {

// The sentence expected whenever an exchange fails before a status arrives: here a refused
// connection, a stall ahead of the status, and a certificate that is not trusted.
const char* const kUnreachable =
    "Could not reach the AI provider. Check the endpoint and network; the request was not retried.";
const char* const kOverLimit = "AI response exceeds limit";

const std::string kAnswer = R"({"choices":[{"finish_reason":"stop","message":{"content":"ok"}}]})";

// `extra` is spliced in as raw JSON text after the answer, so it must be empty or begin with a
// comma: `,"stall":4` gives `{"json":{...},"stall":4}`.
std::string reply_of(const std::string& json, const std::string& extra = "") {
    return R"({"json":)" + json + extra + "}";
}

// One fake serves the whole suite and is reset before each test, because the tests count requests
// from zero. The runtime is a plain member, so each test gets its own.
class AiExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() { provider_ = new test::FakeProvider(); }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    void SetUp() override { provider_->reset(); }

    // The answer ("= TEXT") or the failure sentence of one exchange with the fake.
    std::string ask(std::string url, ai::ExchangeLimits limits = {}, std::vector<SecretString> headers = {}) {
        // The coroutine reaches the arguments through references held in this closure. Both stay
        // alive because `ask` blocks on the future until the coroutine has ended.
        auto run = [&]() -> boost::asio::awaitable<std::string> {
            try {
                auto exchanged = ai::exchange(runtime_.blocking_executor(), url, std::move(headers),
                                              SecretString(R"({"q":1})"), limits);
                SecretBytes body = co_await std::move(exchanged);
                // The prefix keeps an answer apart from a failure sentence, since both come back
                // as plain strings.
                co_return "= " + ai::answer_of("compatible", body);
            } catch (const Error& e) {
                co_return std::string(e.what());
            }
        };
        // Only `Error` becomes a string; any other exception is rethrown here by `get()` and fails
        // the test.
        return boost::asio::co_spawn(runtime_.executor(), run(), boost::asio::use_future).get();
    }
    std::string ask_fake(ai::ExchangeLimits limits = {}) {
        return ask(provider_->base_url() + "/chat/completions", limits);
    }

    static test::FakeProvider* provider_;
    async::Runtime runtime_{1, 2};
};

test::FakeProvider* AiExchange::provider_ = nullptr;

} // namespace

TEST_F(AiExchange, PostsJsonAndReadsTheReply) {
    provider_->enqueue(reply_of(kAnswer));
    std::vector<SecretString> headers;
    headers.emplace_back(std::string_view("Authorization: Bearer k-1"));
    EXPECT_EQ(ask(provider_->base_url() + "/chat/completions", {}, std::move(headers)), "= ok");
    const json::Value log = provider_->requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/v1/chat/completions");
    EXPECT_EQ(log[0]["body"], R"({"q":1})");
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer k-1");
    // An Expect header would announce that the client waits for an interim response before sending
    // its body.
    EXPECT_FALSE(log[0]["headers"].contains("expect"));
}

// The cap is inclusive: a reply of exactly `kMaxResponseBytes` is accepted and one byte more is
// refused. Each size is also sent chunked, where no length is announced and the overrun can show
// only while bytes arrive. The last case is a small body that is not JSON, which fails for its
// form and not its size.
TEST_F(AiExchange, BodyCapHoldsAnnouncedAndReceived) {
    const std::string one_mib = std::to_string(ai::kMaxResponseBytes);
    const std::string over = std::to_string(ai::kMaxResponseBytes + 1);
    struct Case {
        std::string reply;
        std::string expected;
    };
    const Case cases[] = {
        {reply_of(kAnswer, R"(,"pad_to":)" + one_mib), "= ok"},
        {reply_of(kAnswer, R"(,"pad_to":)" + one_mib + R"(,"chunked":true)"), "= ok"},
        {reply_of(kAnswer, R"(,"pad_to":)" + over), kOverLimit},
        {reply_of(kAnswer, R"(,"pad_to":)" + over + R"(,"chunked":true)"), kOverLimit},
        {R"({"body":"<html>busy</html>"})", "Provider returned an unsupported response"},
    };
    for (const auto& c : cases) {
        provider_->enqueue(c.reply);
        // The first 120 characters reach past the answer to the keys that tell the cases apart.
        EXPECT_EQ(ask_fake(), c.expected) << c.reply.substr(0, 120);
    }
}

TEST_F(AiExchange, AnOversizedAnnouncementIsRefusedBeforeTheBody) {
    // Only the announced length is one over the cap; the answer itself is small, so counting
    // received bytes would not refuse it.
    provider_->enqueue(reply_of(kAnswer, R"(,"declare":)" + std::to_string(ai::kMaxResponseBytes + 1)));
    EXPECT_EQ(ask_fake(), kOverLimit);
    // The fake notes the hang-up only once it has seen it, which can be a moment after our reply.
    json::Value log = provider_->requests();
    // Waits up to 60 times 50 ms, about 3 seconds, and stops as soon as the flag is set. The
    // default of false covers a log entry that does not have the key yet.
    for (int i = 0; i < 60 && log.size() == 1 && !log[0].value("peer_closed_early", false); ++i) {
        std::this_thread::sleep_for(50ms);
        log = provider_->requests();
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].value("peer_closed_early", false), true);
}

TEST_F(AiExchange, StatusesOutsideSuccessAreNotReadOrFollowed) {
    for (int status : {401, 302, 500}) {
        // Without a reset in each round, the request count below would include the earlier
        // statuses.
        provider_->reset();
        // Each status carries a location and a body of two million characters. The outcome must
        // still name the status alone, and following the 302 would show up as a second request.
        provider_->enqueue(
            R"({"status":)" + std::to_string(status) +
            R"(,"headers":{"location":"/v1/elsewhere"},"repeat":{"text":"x","count":2000000}})");
        EXPECT_EQ(ask_fake(), "AI provider returned HTTP " + std::to_string(status) +
                                  ". Check the key, model and provider account.");
        EXPECT_EQ(provider_->requests().size(), 1u) << status; // a redirect is never followed
    }
}

TEST_F(AiExchange, TimeOutsBeforeAndAfterTheStatus) {
    // The first limit is left far above the second, so 1500 ms is the one that runs out in both
    // stalls.
    const ai::ExchangeLimits short_total{10000ms, 1500ms};
    provider_->enqueue(reply_of(kAnswer, R"(,"stall_body":4)"));
    EXPECT_EQ(ask_fake(short_total), "AI response was interrupted; the request was not retried");
    // Here the stall comes before the status, so the same limit ends in the other sentence.
    provider_->enqueue(reply_of(kAnswer, R"(,"stall":4)"));
    EXPECT_EQ(ask_fake(short_total), kUnreachable);
    // Nobody listens on port 9 of the loopback interface.
    EXPECT_EQ(ask("http://127.0.0.1:9/v1/chat/completions"), kUnreachable);
}

TEST_F(AiExchange, ProxiesOfTheEnvironmentAreIgnored) {
    const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
    // Nothing listens at this address, so a client that honoured a proxy variable would report the
    // provider as unreachable.
    for (const char* name : names)
        setenv(name, "http://127.0.0.1:9", 1);
    provider_->enqueue(reply_of(kAnswer));
    const std::string outcome = ask_fake();
    // The environment belongs to the whole process, so the variables are removed before the result
    // is checked and do not reach later tests.
    for (const char* name : names)
        unsetenv(name);
    EXPECT_EQ(outcome, "= ok");
}

TEST_F(AiExchange, CancellingTheAskEndsAStalledTransferAtOnce) {
    provider_->enqueue(reply_of(kAnswer, R"(,"stall":30)"));
    async::CancellationToken token;
    // Yields true when the token won the race, which leaves the raced result empty, and false when
    // the exchange finished first.
    auto run = [&]() -> boost::asio::awaitable<bool> {
        auto exchanged =
            ai::exchange(runtime_.blocking_executor(), provider_->base_url() + "/chat/completions", {},
                         SecretString("{}"), {});
        auto raced = async::until_cancelled(token, std::move(exchanged));
        co_return !(co_await std::move(raced)).has_value();
    };
    auto cancelled = boost::asio::co_spawn(runtime_.executor(), run(), boost::asio::use_future);
    // Gives the request time to get under way, so the cancel meets a transfer in progress.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    token.cancel();
    // The bounded wait turns a cancel without effect into a failure here, where `get()` would sit
    // out the stall.
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready) << "the stalled exchange did not end";
    EXPECT_TRUE(cancelled.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A provider whose certificate chains to a private authority is refused, even with OpenSSL's own
// variables pointing at that authority: only the built-in public roots count.
TEST(AiExchangeTrust, OnlyTheBuiltInRootsAreTrusted) {
    test::TempDir dir;
    const std::string ca = (dir.path() / "ca").string();
    // The script must leave the authority, the server's certificate and its key under `ca`;
    // nothing after this can work without them.
    ASSERT_EQ(std::system(("bash " TOLVANE_MAKE_TEST_CA " " + ca + " >/dev/null 2>&1").c_str()), 0);
    test::FakeProvider tls(ca + "/leaf.pem", ca + "/leaf.key");
    const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/v1/chat/completions";
    async::Runtime runtime{1, 2};

    // The server itself is sound: a client trusting the private authority gets its answer.
    tls.enqueue(reply_of(kAnswer));
    http::Options options;
    options.trust_pem = test::read_file(ca + "/ca.pem");
    options.proxy = http::ProxyPolicy::None;
    options.success_limit = 4096;
    http::Client trusting(runtime.blocking_executor(), options);
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.body.emplace();
    // This control run matters because a broken server would give the same unreachable sentence as
    // a refused certificate.
    auto control = [&]() -> boost::asio::awaitable<long> {
        auto exchanged = trusting.exchange(std::move(request));
        co_return (co_await std::move(exchanged)).status;
    };
    EXPECT_EQ(boost::asio::co_spawn(runtime.executor(), control(), boost::asio::use_future).get(), 200);

    // Set only after the control run, whose trust comes from `trust_pem` alone. Both the file and
    // the directory variable are covered.
    setenv("SSL_CERT_FILE", (ca + "/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", (ca + "/capdir").c_str(), 1);
    tls.enqueue(reply_of(kAnswer));
    auto run = [&]() -> boost::asio::awaitable<std::string> {
        try {
            auto exchanged = ai::exchange(runtime.blocking_executor(), url, {}, SecretString("{}"), {});
            (void)co_await std::move(exchanged);
            co_return std::string("answered");
        } catch (const Error& e) {
            co_return std::string(e.what());
        }
    };
    const std::string outcome =
        boost::asio::co_spawn(runtime.executor(), run(), boost::asio::use_future).get();
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    EXPECT_EQ(outcome, kUnreachable);
    // The refusal comes during the TLS handshake, before any HTTP request is sent, so the second
    // queued reply is never used.
    EXPECT_EQ(tls.requests().size(), 1u); // only the trusting client's request got through
}
