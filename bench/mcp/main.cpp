// A real client's pings to the MCP endpoint while slow senders hold connections open, beside the same
// pings without them, in one run. See README.md.
#include "endpoint_support.hpp"
#include "tolvane/bench/fixture.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <vector>

using namespace tolvane::app::test;
using tolvane::bench::Clock;
using tolvane::bench::median;
using tolvane::bench::seconds;

namespace {

// Connects while the socket still blocks, so success or failure is known at once, and only then
// makes it non-blocking so that one full or silent socket can't hold up the sender loop. Returns
// -1 on failure; otherwise the caller owns the descriptor.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// `count` sockets that each send a request head one byte a second and connect again whenever the
// server closes them, until stopped.
class SlowSenders {
public:
    // `thread_` is declared last, so it is initialised last and `run` finds every other member
    // ready. Keep it last when adding members.
    SlowSenders(std::uint16_t port, std::size_t count, std::string head)
        : port_(port)
        , head_(std::move(head))
        , fds_(count, -1)
        , sent_(count, 0)
        , thread_([this] { run(); }) {}
    // The join must come before the closes, since `run` uses and replaces the descriptors without
    // a lock.
    ~SlowSenders() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    // Counts every connect attempt, the first for each slot and failed ones included. It is atomic
    // because main reads it while the thread still runs.
    long reconnects() const { return reconnects_; }

private:
    // One thread serves all sockets: each turn refills empty slots, waits up to 20 ms for news
    // from the server, drops closed connections and, once a second, sends one byte on each. The
    // same index means the same connection in `fds_`, `sent_` and `polls`.
    void run() {
        auto next_byte = Clock::now();
        while (!stop_) {
            for (std::size_t i = 0; i < fds_.size(); ++i)
                if (fds_[i] < 0) {
                    fds_[i] = connect_to(port_);
                    // A new connection starts the head from its first byte again.
                    sent_[i] = 0;
                    ++reconnects_;
                }
            std::vector<pollfd> polls;
            // Slots whose connect failed stay in as -1, which `poll` ignores, so the indexes still
            // match `fds_`.
            for (int fd : fds_)
                polls.push_back({fd, POLLIN, 0});
            ::poll(polls.data(), polls.size(), 20);
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                char scratch[512];
                // Anything the server sends is read and dropped. A result of 0 means it closed the
                // connection, and below 0 means an error; either frees the slot for a new connect
                // on the next turn.
                if (fds_[i] >= 0 && (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                    ::recv(fds_[i], scratch, sizeof scratch, 0) <= 0) {
                    ::close(fds_[i]);
                    fds_[i] = -1;
                }
            }
            if (Clock::now() < next_byte)
                continue;
            // Advancing by a fixed second rather than from the current time keeps the average
            // rate: a turn that runs late is made up by the next ones.
            next_byte += std::chrono::seconds(1);
            for (std::size_t i = 0; i < fds_.size(); ++i)
                if (fds_[i] >= 0 && sent_[i] < head_.size() &&
                    ::send(fds_[i], head_.data() + sent_[i], 1, MSG_NOSIGNAL) == 1)
                    ++sent_[i];
        }
    }

    const std::uint16_t port_;
    const std::string head_;
    std::vector<int> fds_;
    std::vector<std::size_t> sent_;
    std::atomic<bool> stop_{false};
    std::atomic<long> reconnects_{0};
    std::thread thread_;
};

// Seconds from the first connect to the answer, connecting again whenever a connection ends unanswered,
// as a client that retries would; `give_up` bounds it.
double ping(RunningEndpoint& endpoint, const std::string& request, std::chrono::seconds give_up) {
    const auto start = Clock::now();
    while (Clock::now() - start < give_up) {
        try {
            RawClient client(endpoint.port);
            if (!client.send(request))
                continue;
            // The wait for an answer gets only what remains of `give_up`, so retries share one
            // time limit: after 12 s of 30, `receive` gets 18 s.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - (Clock::now() - start));
            // Any answer other than 200, or none at all, leads to another try, and the time
            // already spent still counts.
            if (const auto response = client.receive(left); response && response->result_int() == 200)
                return seconds(Clock::now() - start);
        } catch (const std::exception&) {
        }
    }
    // A ping that is never answered counts as the full limit, so it pulls the worst figure up
    // instead of dropping out of it.
    return seconds(give_up);
}

struct Figures {
    double median = 0;
    double worst = 0;
    int within_1s = 0;
};

// Sends the pings one after another, each starting when the one before has ended. `count` must be
// at least 1, because the worst time is read from the largest element.
Figures pings(RunningEndpoint& endpoint, int count, std::chrono::seconds give_up) {
    const std::string request = endpoint.valid().text();
    std::vector<double> times;
    for (int i = 0; i < count; ++i)
        times.push_back(ping(endpoint, request, give_up));
    Figures f;
    f.median = median(times);
    f.worst = *std::max_element(times.begin(), times.end());
    f.within_1s =
        static_cast<int>(std::count_if(times.begin(), times.end(), [](double t) { return t < 1.0; }));
    return f;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t slow = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    constexpr int kPings = 50;
    const auto give_up = std::chrono::seconds(30);

    // Two endpoints, so that each phase has a rate window of its own.
    RunningEndpoint quiet;
    const Figures anchor = pings(quiet, kPings, give_up);

    RunningEndpoint attacked;
    long reconnects = 0;
    Figures under_attack;
    {
        const std::string text = attacked.valid().text();
        // The head is cut before the blank line that would end it, so the server never gets a
        // complete request from these senders, however long they go on.
        SlowSenders senders(attacked.port, slow, text.substr(0, text.find("\r\n\r\n")));
        std::this_thread::sleep_for(std::chrono::seconds(3)); // the cap fills and the senders churn
        under_attack = pings(attacked, kPings, give_up);
        // Read before the block ends, because the end of the block stops the senders and closes
        // their sockets.
        reconnects = senders.reconnects();
    }

    std::printf("%d pings, each on a new connection; %zu slow senders (%ld connects)\n", kPings, slow,
                reconnects);
    std::printf("%-22s %10s %10s %12s\n", "", "median s", "worst s", "within 1 s");
    std::printf("%-22s %10.4f %10.4f %9d/%d\n", "no slow senders", anchor.median, anchor.worst,
                anchor.within_1s, kPings);
    std::printf("%-22s %10.4f %10.4f %9d/%d\n", "with slow senders", under_attack.median, under_attack.worst,
                under_attack.within_1s, kPings);
    std::printf("ratio (with / without): median %.2f, worst %.2f\n", under_attack.median / anchor.median,
                under_attack.worst / anchor.worst);
    // The exit status depends on one thing: all 50 pings beside the slow senders answered in under
    // a second. The medians and ratios are only printed.
    return under_attack.within_1s == kPings ? 0 : 1;
}
