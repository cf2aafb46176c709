// Opening and saving a 1 MiB text file as the editor does, beside OpenSSH's sftp get and put of the same
// file, on loopback and through a relay that delays every byte; see README.md.
#include "tolvane/bench/fixture.hpp"
#include "tolvane/bench/key_session.hpp"
#include "tolvane/bench/openssh.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"
#include "tolvane/connection_core/session/session.hpp"
#include "tolvane/testing/delay_relay.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace tolvane;
using namespace tolvane::connection_core;
using tolvane::bench::Clock;
using tolvane::bench::median;
using tolvane::bench::seconds;
using tolvane::testing::DelayRelay;

namespace {

// The editor's largest file.
constexpr std::size_t kTextBytes = 1024 * 1024;

// main sets `env` first, then `prepare` supplies `remote` and `file`. `remote` is a pointer
// because its folder can only be created once the test user's home is known.
struct Bench {
    std::map<std::string, std::string> env;
    async::Runtime runtime{2, 2};
    tolvane::testing::TempDir local{"tolvane-text-bench-"};
    std::unique_ptr<tolvane::testing::TempDir> remote; // in the test user's home
    std::string file;                                  // the remote text file

    // Waits for the coroutine on the calling thread and rethrows its exception, so the clock
    // readings around a call span the whole operation and errors end up in main's catch.
    template <class T> T run(asio::awaitable<T> op) {
        return asio::co_spawn(runtime.executor(), std::move(op), asio::use_future).get();
    }

    // One sftp process running `commands` through `port`.
    double sftp(std::uint16_t port, const std::string& commands) const {
        return tolvane::bench::sftp_batch(env, port, commands);
    }
};

// Seconds, one sample per round in each vector. `get` and `put` already have the empty batch taken
// off.
struct Row {
    std::vector<double> open, save, get, put;
};

// The same length as the file, so every save replaces 1 MiB with 1 MiB.
std::string text_of(char mark) {
    std::string line = "a line of text for the editor's save\n";
    std::string text;
    while (text.size() < kTextBytes)
        text += line;
    // The loop overshoots: 28340 lines of 37 bytes make 1048580. Cutting to one byte under the
    // limit leaves room for the final newline, so the result is exactly 1048576 bytes and still
    // ends a line.
    text.resize(kTextBytes - 1);
    // Only the first byte tells two texts apart, so their contents differ while their length does
    // not.
    text.front() = mark;
    return text + "\n";
}

// `rounds` rounds of each side through `port`, taking turns at going first.
Row measure(Bench& b, std::uint16_t port, int rounds) {
    Row row;
    // The session and its files object are opened before any clock starts, so our figures leave
    // out the login, just as sftp's do after the empty batch is subtracted.
    auto session = tolvane::bench::open_key_session(b.runtime, b.env, port);
    auto files = b.run(files::session_files(session));
    std::string got = (b.local.path() / "got.txt").string();
    // A file of its own for sftp's put, so that the put never changes the file whose revision our
    // save passes back.
    std::string put = b.remote->path().string() + "/put.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before sftp reads it.
    std::ofstream(b.local.path() / "put.txt") << text_of('p');
    // The save needs the path and revision that this round's read returned, so the read has to
    // come first. Even rounds write 'b' and odd rounds 'a', so consecutive rounds write different
    // contents of equal size.
    auto ours = [&](int round) {
        auto start = Clock::now();
        auto opened = b.run(files->read_text(b.file));
        row.open.push_back(seconds(Clock::now() - start));
        start = Clock::now();
        b.run(files->save_text(opened.path, text_of(round % 2 ? 'a' : 'b'), opened.revision));
        row.save.push_back(seconds(Clock::now() - start));
    };
    auto theirs = [&] {
        // An empty batch costs the process start and the connect through the same port. If it
        // takes 0.3 s and the get batch 0.9 s, the get counts as 0.6 s.
        double none = b.sftp(port, "");
        row.get.push_back(b.sftp(port, "get " + b.file + " " + got + "\n") - none);
        row.put.push_back(b.sftp(port, "put " + (b.local.path() / "put.txt").string() + " " + put + "\n") -
                          none);
    };
    // Even rounds start with ours and odd rounds with sftp, so neither side always gets the caches
    // the other has warmed. With 5 rounds ours goes first three times.
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            ours(i);
            theirs();
        } else {
            theirs();
            ours(i);
        }
    }
    b.run(session->close());
    return row;
}

// Creates the remote folder and its 1 MiB file directly on this machine's disk and sets `file` to
// the path. The caller must keep the returned folder object for as long as the file is used.
std::unique_ptr<tolvane::testing::TempDir> prepare(const std::map<std::string, std::string>& env,
                                                   std::string& file) {
    auto* user = ::getpwnam(env.at("SSHD_USER").c_str());
    if (!user)
        throw std::runtime_error("no test user");
    auto dir = std::make_unique<tolvane::testing::TempDir>("text-bench-", user->pw_dir);
    file = dir->path().string() + "/1m.txt";
    std::ofstream(file, std::ios::binary) << text_of('b');
    // The bench creates the file under its own account, so ownership must pass to the test user
    // before that user's session can save over it. The colon with no group after it selects the
    // user's login group.
    std::string own = "chown -R " + env.at("SSHD_USER") + ": '" + dir->path().string() + "'";
    if (std::system(own.c_str()) != 0)
        throw std::runtime_error("could not prepare " + dir->path().string());
    return dir;
}

// "0,20,80" gives 0, 20 and 80. `stoi` throws on an item that doesn't start with a number, an
// empty one included, and an empty list gives an empty vector.
std::vector<int> round_trips_of(const std::string& list) {
    std::vector<int> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::stoi(item));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<int> round_trips;
    try {
        // If parsing throws, the assignment never happens and the vector stays empty, which the
        // check below answers with the usage text.
        round_trips = round_trips_of(argc > 2 ? argv[2] : "0,20,80");
    } catch (const std::exception&) {
    }
    bool sound = rounds >= 1 && !round_trips.empty();
    for (int ms : round_trips)
        sound = sound && ms >= 0 && ms % 2 == 0;
    if (!sound) {
        std::cerr << "usage: text-bench [rounds >= 1] [round trips in ms, even, comma-separated: 0,20,80]\n";
        return 2;
    }
    Bench b;
    b.env = bench::load_sshd_env("text-bench", "SSHD_USER");
    auto port = static_cast<std::uint16_t>(std::stoul(b.env.at("SSHD_PORT")));
    try {
        b.remote = prepare(b.env, b.file);
        std::printf(
            "rounds: %d, medians, on an open session (sftp: batch minus an empty batch); 1 MiB text\n",
            rounds);
        std::printf(
            "| round trip | open | save | `sftp` get | `sftp` put | open ÷ get | (open + save) ÷ (get + "
            "put) |\n|---|---|---|---|---|---|---|\n");
        for (int ms : round_trips) {
            std::unique_ptr<DelayRelay> relay;
            // Traffic crosses the relay once in each direction, so a 20 ms round trip needs a 10
            // ms delay. The relay lives until the end of this pass, after `measure` has closed its
            // session; at 0 the port is used directly.
            if (ms > 0)
                relay = std::make_unique<DelayRelay>(port, std::chrono::milliseconds(ms / 2));
            auto row = measure(b, relay ? relay->port() : port, rounds);
            double open = median(row.open), save = median(row.save), get = median(row.get),
                   put = median(row.put);
            std::string label = ms ? std::to_string(ms) + " ms" : "loopback";
            // Both ratios put ours on top, so above 1 means the editor's path was slower than
            // sftp.
            std::printf("| %s | %.3f s | %.3f s | %.3f s | %.3f s | %.2f | %.2f |\n", label.c_str(), open,
                        save, get, put, open / get, (open + save) / (get + put));
            // Shows each row as soon as it is measured, even when the output goes to a file or
            // pipe, where stdout is buffered in blocks.
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::cerr << "text-bench: " << e.what() << "\n";
        return 1;
    }
    b.runtime.stop();
    return 0;
}
