// Name look-ups during the opening: a name server that never answers must not hold the opening past its
// TCP bound, nor a cancel. The look-up below asks a UDP port on 127.0.0.1 that takes queries and never
// answers, and waits for the answer as a resolver does.
#include "support/harness.hpp"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::connection_core::testing;
using Clock = std::chrono::steady_clock;

namespace {

// A bound UDP socket that nobody reads: every query sent to it goes unanswered.
class SilentNameServer {
public:
    SilentNameServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof address_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
    }
    ~SilentNameServer() { ::close(fd_); }
    sockaddr_in address() const { return address_; }

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

struct Asking {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

// Sends one query and waits up to a minute for the reply, like a resolver with a long time-out.
NameLookup unanswered_lookup(const SilentNameServer& server, std::shared_ptr<Asking> asking) {
    auto to = server.address();
    return
        [to, asking](const std::string& host, std::uint16_t) -> std::vector<boost::asio::ip::tcp::endpoint> {
            ++asking->started;
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            timeval minute{60, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
            ::sendto(fd, host.data(), host.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            char reply[512];
            ::recv(fd, reply, sizeof reply, 0);
            ::close(fd);
            ++asking->finished;
            throw Error("Temporary failure in name resolution");
        };
}

Request silent_request() {
    Request r;
    r.address = "tolvane-unanswered.example";
    r.port = 22;
    r.username = "someone";
    return r;
}

} // namespace

TEST(SessionLookupTest, AnUnansweredLookupIsAbandonedAtTheTcpBoundAndOnCancel) {
    struct Case {
        const char* name;
        bool cancel; // cancel the token after 200 ms instead of waiting for the bound
        const char* sentence;
    };
    const Case cases[] = {
        {"bound", false, "SSH TCP connection timed out"},
        {"cancel", true, "Connection canceled"},
    };
    for (const auto& c : cases) {
        SilentNameServer server;
        auto asking = std::make_shared<Asking>();
        OpenOptions options;
        options.tcp_bound = std::chrono::milliseconds(c.cancel ? 60'000 : 500);
        options.lookup = unanswered_lookup(server, asking);
        async::CancellationToken token;
        std::thread canceller;
        if (c.cancel)
            canceller = std::thread([token] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                token.cancel();
            });
        Runner runner;
        auto started = Clock::now();
        auto o = open(runner, silent_request(), password("never sent"), std::make_shared<FixedTrust>(true),
                      token, std::move(options));
        auto took = Clock::now() - started;
        if (canceller.joinable())
            canceller.join();
        EXPECT_FALSE(o.session) << c.name;
        EXPECT_EQ(o.error, c.sentence) << c.name << ": " << o.chain;
        EXPECT_EQ(asking->started, 1) << c.name;
        EXPECT_EQ(asking->finished, 0) << c.name << ": the look-up is still waiting, the opening is not";
        EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
        EXPECT_TRUE(token.is_cancelled()) << c.name;
    }
}

TEST(SessionLookupTest, TheSystemResolverGivesAddressesAndItsOwnErrors) {
    auto numeric = system_lookup("127.0.0.1", 2222);
    ASSERT_EQ(numeric.size(), 1u);
    EXPECT_EQ(numeric[0], boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 2222));
    auto local = system_lookup("localhost", 22);
    ASSERT_FALSE(local.empty());
    for (const auto& e : local)
        EXPECT_TRUE(e.address().is_loopback()) << e;
    // A name with a space is refused by the resolver itself, without asking any name server.
    try {
        system_lookup("not a name", 22);
        ADD_FAILURE() << "resolved";
    } catch (const Error& e) {
        EXPECT_FALSE(std::string(e.what()).empty());
    }
}

// The look-up thread owns its copy of a caller's look-up until it returns: the opening may give up on the
// answer, but never destroys what the thread still runs (a closure too large to be stored inline, so a
// second destruction would free it under the thread).
TEST(SessionLookupTest, AnAbandonedLookupKeepsItsClosureUntilItsThreadReturns) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::array<char, 64> padding{};
    OpenOptions options;
    options.tcp_bound = std::chrono::milliseconds(300);
    options.lookup = [held, released, padding](const std::string&,
                                               std::uint16_t) -> std::vector<boost::asio::ip::tcp::endpoint> {
        released.wait();
        ++*held;
        throw Error(std::string(padding.data(), 0) + "Temporary failure in name resolution");
    };
    held.reset();
    {
        Runner runner;
        auto o = open(runner, silent_request(), password("never sent"), std::make_shared<FixedTrust>(true),
                      {}, std::move(options));
        EXPECT_EQ(o.error, "SSH TCP connection timed out") << o.chain;
    }
    // Only the thread's copy is left, exactly once.
    EXPECT_EQ(watch.use_count(), 1);
    release->set_value();
    while (!watch.expired())
        std::this_thread::yield();
}
