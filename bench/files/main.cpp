// Compares our SFTP listing with OpenSSH's sftp against the sshd fixture; see README.md.
#include "tolvane/bench/fixture.hpp"
#include "tolvane/bench/key_session.hpp"
#include "tolvane/bench/openssh.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace tolvane;
using namespace tolvane::connection_core;
using namespace tolvane::connection_core::session;
using tolvane::bench::Clock;
using tolvane::bench::median;
using tolvane::bench::seconds;

namespace {

// main fills `env` and `directory` before it calls any method, since `open`, `list` and `sftp`
// read them. The coroutines run on the runtime's threads while the calling thread waits in `run`,
// so each timed figure covers the whole operation as a blocked caller sees it.
struct Bench {
    std::map<std::string, std::string> env;
    async::Runtime runtime{2, 2};
    std::string directory;

    // Blocks until the coroutine ends. `get()` rethrows whatever the coroutine threw, which is how
    // a failed connect or listing reaches the catch in main.
    template <class T> T run(asio::awaitable<T> op) {
        return asio::co_spawn(runtime.executor(), std::move(op), asio::use_future).get();
    }

    std::shared_ptr<Session> open() {
        return tolvane::bench::open_key_session(runtime, env,
                                                static_cast<std::uint16_t>(std::stoul(env.at("SSHD_PORT"))));
    }

    // Throws unless the directory gives exactly 2000 entries and an untruncated result, so a
    // partial listing can't pass as a fast one.
    std::size_t list(const std::shared_ptr<Session>& s) {
        auto files = run(files::session_files(s));
        auto listing = run(files->list(directory));
        if (listing.entries.size() != 2000 || listing.truncated)
            throw std::runtime_error("unexpected listing of " + std::to_string(listing.entries.size()));
        return listing.entries.size();
    }

    // The first `list` stays outside the clock, so the figure holds neither the connect nor the
    // opening of SFTP. `listings` must be at least 1 because it divides the total.
    double ours_per_listing(int listings) {
        auto s = open();
        list(s); // opens the SFTP session
        auto start = Clock::now();
        for (int i = 0; i < listings; ++i)
            list(s);
        auto took = seconds(Clock::now() - start) / listings;
        run(s->close());
        return took;
    }

    // The clock starts before the connect and stops before the close, so this covers login,
    // opening SFTP and one listing, but not the teardown.
    double ours_whole() {
        auto start = Clock::now();
        auto s = open();
        list(s);
        auto took = seconds(Clock::now() - start);
        run(s->close());
        return took;
    }

    // One sftp process running `listings` times "ls -1" on the directory.
    double sftp(int listings) const {
        // With `listings` at 0 the batch stays empty, and the time is what sftp needs just to
        // start, connect and leave. main subtracts that from the longer batch.
        std::string commands;
        for (int i = 0; i < listings; ++i)
            commands += "ls -1 " + directory + "\n";
        return tolvane::bench::sftp_batch(env, static_cast<std::uint16_t>(std::stoul(env.at("SSHD_PORT"))),
                                          commands);
    }
};

// The ratio is ours over theirs, so below 1 means ours was faster: 0.05 s against 0.10 s prints
// 0.50.
void report(const char* what, double ours, double theirs) {
    std::printf("%-34s ours %9.4f s   openssh %9.4f s   ratio %.2f\n", what, ours, theirs, ours / theirs);
}

} // namespace

int main(int argc, char** argv) {
    // `atoi` gives 0 for text that is not a number, so the range check below turns such arguments
    // away too.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    int listings = argc > 2 ? std::atoi(argv[2]) : 20;
    if (rounds < 1 || listings < 1) {
        std::cerr << "usage: files-bench [rounds >= 1] [listings >= 1]\n";
        return 2;
    }
    Bench b;
    b.env = bench::load_sshd_env("files-bench", "SSHD_FILES");
    // The folder must hold the 2000 entries that `list` insists on.
    b.directory = b.env.at("SSHD_FILES") + "/2000";
    try {
        std::vector<double> ours_each, theirs_each, ours_whole, theirs_whole;
        for (int i = 0; i < rounds; ++i) {
            ours_each.push_back(b.ours_per_listing(listings));
            // Taken afresh each round, so the baseline sees the same machine load as the batch it
            // is subtracted from. If the empty batch takes 0.10 s and 20 listings take 0.50 s, one
            // listing counts as (0.50 - 0.10) / 20 = 0.02 s.
            double none = b.sftp(0);
            theirs_each.push_back((b.sftp(listings) - none) / listings);
            ours_whole.push_back(b.ours_whole());
            // Nothing is subtracted here: the process start and connect belong to the whole, as
            // the connect does in `ours_whole`.
            theirs_whole.push_back(b.sftp(1));
        }
        std::printf("rounds: %d, medians; %d listings of 2000 entries per round\n", rounds, listings);
        report("per listing, open SFTP session", median(ours_each), median(theirs_each));
        report("whole: connect, open, one listing", median(ours_whole), median(theirs_whole));
    } catch (const std::exception& e) {
        std::cerr << "files-bench: " << e.what() << "\n";
        return 1;
    }
    b.runtime.stop();
    return 0;
}
