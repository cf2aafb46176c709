/*
 * Opens real SSH sessions against the sshd fixture and turns what comes back into plain values a
 * test can compare. Settings looked up by key become a request and an authentication; open() runs
 * the handshake to its end on the runner and keeps an Error as text instead of throwing it. The
 * collecting functions then pop the session's events one at a time through next_event, so two
 * readers of one session would split its events between them. The remaining helpers look from
 * outside, through /proc, the socket's address and the log file.
 */
#include "harness.hpp"

#include <arpa/inet.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tolvane::connection_core::testing {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string env(const std::string& key) {
    const auto& settings = tolvane::testing::sshd_settings();
    auto it = settings.find(key);
    if (it == settings.end())
        throw std::runtime_error("sshd.env has no " + key);
    return it->second;
}

asio::awaitable<bool> FixedTrust::verify(ServerKey key) {
    seen.push_back(std::move(key));
    co_return answer_;
}

asio::awaitable<bool> SilentTrust::verify(ServerKey) {
    // Set before the wait begins, so a test on another thread can tell that the question is
    // pending.
    asked = true;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    // A cancelled wait throws out of this coroutine, so cancelling does not count as trusting the
    // key.
    co_await forever.async_wait(asio::use_awaitable);
    co_return true;
}

Request fixture_request(const std::string& port_key) {
    Request r;
    r.address = env("SSHD_HOST");
    r.port = static_cast<std::uint16_t>(std::stoul(env(port_key)));
    r.username = env("SSHD_USER");
    return r;
}

Authentication password(const std::string& secret) {
    return PasswordAuthentication{SecretString(secret)};
}

Authentication key_file(const std::string& path, std::optional<std::string> passphrase) {
    KeyAuthentication k{SecretString(read_file(path)), std::nullopt};
    if (passphrase)
        k.passphrase = SecretString(*passphrase);
    return k;
}

Opened open(Runner& runner, Request request, Authentication auth, std::shared_ptr<TrustProvider> trust,
            async::CancellationToken token) {
    OpenOptions options;
    return open(runner, std::move(request), std::move(auth), std::move(trust), std::move(token),
                std::move(options));
}

Opened open(Runner& runner, Request request, Authentication auth, std::shared_ptr<TrustProvider> trust,
            async::CancellationToken token, OpenOptions options) {
    Opened out;
    try {
        // Only Error becomes text; other exceptions still reach the test. After an Error `session`
        // stays empty, which is what callers check.
        out.session = runner.run(Session::open_with_cancel(
            std::move(request), std::move(auth), std::move(trust), std::move(token), std::move(options)));
    } catch (const Error& e) {
        out.error = e.what();
        out.chain = e.full();
    }
    return out;
}

void ConnectedTest::SetUp() {
    TOLVANE_REQUIRE_SSHD();
    auto o =
        open(runner, fixture_request(), password(env("SSHD_PASSWORD")), std::make_shared<FixedTrust>(true));
    // A failed assertion returns here with the member still empty, and TearDown allows for that.
    ASSERT_TRUE(o.session) << o.chain;
    session = o.session;
}

void ConnectedTest::TearDown() {
    if (session)
        runner.run(session->close());
}

void send_input(Runner& runner, Session& session, const std::string& text) {
    Command c = InputCommand{{text.begin(), text.end()}};
    runner.run(SessionAccess(session).commands().push(std::move(c)));
}

namespace {

asio::awaitable<std::optional<Event>> next_event(Session& session) {
    // Waiting does not consume, so losing the race to the time limit loses no event.
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(30));
    for (;;) {
        auto& events = SessionAccess(session).events();
        // Read before the pop: if it were read after, an event pushed just before the queue
        // closed, between the two calls, would be lost as if the queue had been drained.
        bool closed = events.is_closed();
        if (auto e = events.try_pop())
            co_return e;
        if (closed)
            co_return std::nullopt;
        // Index 1 means the timer finished first. The timer is made once outside the loop, so
        // wake-ups without an event do not extend the 30 s; the next call starts a new limit.
        auto r = co_await (events.wait_readable() || limit.async_wait(asio::use_awaitable));
        if (r.index() == 1)
            co_return std::nullopt;
    }
}

} // namespace

std::vector<Event> collect_until_closed(Runner& runner, Session& session) {
    std::vector<Event> events;
    for (;;) {
        auto e = runner.run(next_event(session));
        if (!e)
            break;
        events.push_back(*e);
        if (e->kind == Event::Kind::closed)
            break;
    }
    return events;
}

std::string read_until(Runner& runner, Session& session, const std::string& needle,
                       std::vector<Event>* events) {
    std::string seen;
    // The whole text so far is searched, so a needle split over two events, "rea" and then "dy",
    // is still found.
    while (seen.find(needle) == std::string::npos) {
        auto e = runner.run(next_event(session));
        if (!e)
            break;
        if (events)
            events->push_back(*e);
        // The closed event is recorded in `events`, but its bytes do not join the returned text.
        if (e->kind == Event::Kind::closed)
            break;
        seen.append(e->bytes.begin(), e->bytes.end());
    }
    return seen;
}

std::string joined_output(const std::vector<Event>& events) {
    std::string out;
    for (const auto& e : events)
        if (e.kind == Event::Kind::output)
            out.append(e.bytes.begin(), e.bytes.end());
    return out;
}

int server_process_of(const Session& session) {
    auto stat = read_file("/proc/" + std::to_string(session.shell_pid()) + "/stat");
    // pid (comm) state ppid ...
    auto close = stat.rfind(')');
    // The name in parentheses may itself hold spaces or parentheses, so parsing starts two
    // characters after the last one: "812 (sh) S 640" leaves "S 640", giving 640.
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

int local_port(Session& session) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd = SessionAccess(session).socket_guard().fd();
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    // The iteration holds a descriptor of its own that is counted too, so compare two results
    // rather than rely on one.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

bool log_has(const std::string& log, const std::vector<std::string>& parts, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The body runs before the clock is checked, so even 0 seconds gives one full scan. Each round
    // reopens the file and so sees lines added since, or a log that did not exist before.
    do {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            bool all = true;
            for (const auto& p : parts)
                all = all && line.find(p) != std::string::npos;
            if (all)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

} // namespace tolvane::connection_core::testing
