// 16 MiB transfers, eight of them in a row as the files panel makes them, and a 1 MiB text save over SFTP
// beside OpenSSH's sftp against the sshd fixture, optionally through a relay that delays every byte; see
// README.md.
#include "tolvane/app/files/file_transfers.hpp"
#include "tolvane/bench/fixture.hpp"
#include "tolvane/bench/key_session.hpp"
#include "tolvane/bench/openssh.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"
#include "tolvane/connection_core/session/session.hpp"
#include "tolvane/testing/delay_relay.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using namespace tolvane;
using namespace tolvane::connection_core;
using namespace tolvane::connection_core::session;
using tolvane::bench::Clock;
using tolvane::bench::median;
using tolvane::bench::seconds;
using tolvane::testing::DelayRelay;

namespace {

// sftp with the request size our transfers use.
const std::string kOurRequestSize = "-B 32768";

// The files of the eight-file runs: f0.bin ... f7.bin remotely.
constexpr int kFiles = 8;

std::string nth(const std::string& folder, const char* stem, int i) {
    return folder + "/" + stem + std::to_string(i) + ".bin";
}

// CPU seconds (user + system) used so far by this process or by its finished children.
double cpu_seconds(int who) {
    rusage use{};
    ::getrusage(who, &use);
    auto secs = [](const timeval& t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return secs(use.ru_utime) + secs(use.ru_stime);
}

struct Bench {
    std::map<std::string, std::string> env;
    async::Runtime runtime{2, 2};
    // This run's own folders, so that runs side by side never touch each other's files: the local one for
    // the saved downloads, the remote one (in the test user's home) for the sources.
    tolvane::testing::TempDir local{"tolvane-transfers-bench-"};
    std::unique_ptr<tolvane::testing::TempDir> remote;
    std::string directory; // the remote folder
    std::uint16_t port = 0;

    std::string local_path(const std::string& name) const { return (local.path() / name).string(); }

    template <class T> T run(asio::awaitable<T> op) {
        return asio::co_spawn(runtime.executor(), std::move(op), asio::use_future).get();
    }

    std::shared_ptr<Session> open() { return tolvane::bench::open_key_session(runtime, env, port); }

    // Seconds for one 16 MiB download, one 16 MiB upload (to a new name, removed afterwards) and one
    // 1 MiB text save (read, then save), each on an open SFTP session.
    struct Ours {
        double download, upload, save;
    };
    Ours ours() {
        auto s = open();
        auto files = run(files::session_files(s));
        auto start = Clock::now();
        auto bytes = run(files->download(directory + "/16m.bin"));
        double down = seconds(Clock::now() - start);
        if (bytes.size() != files::kTransferLimit)
            throw std::runtime_error("short download");
        start = Clock::now();
        run(files->upload_new(directory + "/up.bin", bytes));
        double up = seconds(Clock::now() - start);
        run(files->remove(directory + "/up.bin", false));
        start = Clock::now();
        auto text = run(files->read_text(directory + "/1m.txt"));
        run(files->save_text(text.path, text.text, text.revision));
        double save = seconds(Clock::now() - start);
        run(s->close());
        return {down, up, save};
    }

    // Seconds for eight 16 MiB downloads one after another, each saved as the files panel's Download
    // saves it (a temporary file beside the target written while the file arrives, fsync, rename), then eight
    // uploads of those files read back as its Upload reads them, to new names removed afterwards; on one open
    // SFTP session. Also the same downloads each saved only once it has arrived whole (the save without the
    // writing while it arrives), for comparing the two in one run.
    struct Eight {
        double download, upload, saved_after;
    };
    Eight eight() {
        auto s = open();
        auto files = run(files::session_files(s));
        auto start = Clock::now();
        for (int i = 0; i < kFiles; ++i) {
            const std::string target = nth(local.path().string(), "after", i);
            auto bytes = run(files->download(nth(directory, "f", i)));
            app::file_transfers::save_download(target, bytes);
        }
        double saved_after = seconds(Clock::now() - start);
        start = Clock::now();
        for (int i = 0; i < kFiles; ++i) {
            const std::string target = nth(local.path().string(), "ours", i);
            auto streamed = app::file_transfers::StreamedSave::begin(target, runtime.blocking_executor());
            files::ContentSink sink;
            if (streamed)
                sink = streamed->sink();
            auto bytes = run(files->download(nth(directory, "f", i), std::move(sink)));
            app::file_transfers::save_download(target, bytes, streamed.get());
        }
        double down = seconds(Clock::now() - start);
        start = Clock::now();
        for (int i = 0; i < kFiles; ++i)
            run(files->upload_new(nth(directory, "up", i),
                                  app::file_transfers::read_upload(nth(local.path().string(), "ours", i))));
        double up = seconds(Clock::now() - start);
        for (int i = 0; i < kFiles; ++i)
            run(files->remove(nth(directory, "up", i), false));
        run(s->close());
        return {down, up, saved_after};
    }

    // Wall and CPU seconds of the eight uploads of eight() alone, from the files it saved, on a session of
    // their own; the uploaded files are removed after.
    std::pair<double, double> upload_eight() {
        auto s = open();
        auto files = run(files::session_files(s));
        double cpu = cpu_seconds(RUSAGE_SELF);
        auto start = Clock::now();
        for (int i = 0; i < kFiles; ++i)
            run(files->upload_new(nth(directory, "up", i),
                                  app::file_transfers::read_upload(nth(local.path().string(), "ours", i))));
        double up = seconds(Clock::now() - start);
        cpu = cpu_seconds(RUSAGE_SELF) - cpu;
        for (int i = 0; i < kFiles; ++i)
            run(files->remove(nth(directory, "up", i), false));
        run(s->close());
        return {up, cpu};
    }

    // One sftp process running `commands`, with its defaults (64 requests in flight, each as large as the
    // server's "limits@openssh.com" allows: 255 KiB from OpenSSH's server) or with `options`.
    double sftp(const std::string& commands, const std::string& options = "") const {
        return tolvane::bench::sftp_batch(env, port, commands, options);
    }
    double sftp_get(const std::string& options = "") const {
        return sftp("get " + directory + "/16m.bin " + local_path("out") + "\n", options) - sftp("", options);
    }
    double sftp_put(const std::string& options = "") const {
        return sftp("put " + local_path("out") + " " + directory + "/put.bin\nrm " + directory + "/put.bin\n",
                    options) -
               sftp("", options);
    }
    // One batch getting the eight files, and one putting them back under new names (removed after).
    double sftp_get_eight(const std::string& options = "") const {
        std::string batch;
        for (int i = 0; i < kFiles; ++i)
            batch += "get " + nth(directory, "f", i) + " " + nth(local.path().string(), "sftp", i) + "\n";
        return sftp(batch, options) - sftp("", options);
    }
    // The batch putting the eight files back under new names, and the one removing them.
    std::pair<std::string, std::string> put_eight_batches() const {
        std::string batch, removal;
        for (int i = 0; i < kFiles; ++i) {
            batch += "put " + nth(local.path().string(), "sftp", i) + " " + nth(directory, "put", i) + "\n";
            removal += "rm " + nth(directory, "put", i) + "\n";
        }
        return {batch, removal};
    }
    double sftp_put_eight(const std::string& options = "") const {
        auto [batch, removal] = put_eight_batches();
        double time = sftp(batch, options) - sftp("", options);
        sftp(removal);
        return time;
    }
};

// What one side of the upload comparison took: wall and CPU seconds, round by round.
struct Side {
    const char* name;
    std::function<std::pair<double, double>()> measure;
    std::vector<double> wall, cpu;
};

// The eight files put by one sftp batch (with `options`): wall and CPU seconds of its sftp and ssh
// processes, each less those of an empty batch.
std::pair<double, double> sftp_upload_eight(const Bench& b, const std::string& options) {
    auto [batch, removal] = b.put_eight_batches();
    double cpu = cpu_seconds(RUSAGE_CHILDREN);
    double wall = b.sftp(batch, options);
    double put_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu;
    cpu = cpu_seconds(RUSAGE_CHILDREN);
    wall -= b.sftp("", options);
    put_cpu -= cpu_seconds(RUSAGE_CHILDREN) - cpu;
    b.sftp(removal);
    return {wall, put_cpu};
}

// Eight 16 MiB uploads beside one sftp batch putting the same files, with `-B 32768` and with its
// defaults, the order of the three turning from round to round; wall time and the CPU time each client
// used (ours: this process, which does nothing else meanwhile).
void compare_uploads(Bench& b, int rounds) {
    b.eight();
    b.sftp_get_eight();
    std::vector<Side> sides;
    sides.push_back({"ours", [&] { return b.upload_eight(); }, {}, {}});
    sides.push_back({"sftp -B 32768", [&] { return sftp_upload_eight(b, kOurRequestSize); }, {}, {}});
    sides.push_back({"sftp", [&] { return sftp_upload_eight(b, ""); }, {}, {}});
    std::vector<std::vector<double>> ratios(sides.size());
    for (int i = 0; i < rounds; ++i) {
        for (std::size_t k = 0; k < sides.size(); ++k) {
            auto& side = sides[(k + static_cast<std::size_t>(i)) % sides.size()];
            auto [wall, cpu] = side.measure();
            side.wall.push_back(wall);
            side.cpu.push_back(cpu);
        }
        for (std::size_t k = 1; k < sides.size(); ++k)
            ratios[k].push_back(sides[0].wall.back() / sides[k].wall.back());
    }
    std::printf("rounds: %d, eight 16 MiB uploads, medians\n", rounds);
    const auto& ours = sides[0];
    for (std::size_t k = 1; k < sides.size(); ++k) {
        const auto& other = sides[k];
        std::printf("vs %-14s wall: ours %.3f s, theirs %.3f s, ratio %.2f (round by round %.2f); "
                    "CPU: ours %.3f s, theirs %.3f s, ratio %.2f\n",
                    other.name, median(ours.wall), median(other.wall), median(ours.wall) / median(other.wall),
                    median(ratios[k]), median(ours.cpu), median(other.cpu),
                    median(ours.cpu) / median(other.cpu));
    }
}

void report(const char* what, double ours, double theirs) {
    std::printf("%-44s ours %8.3f s   sftp %8.3f s   ratio %.2f\n", what, ours, theirs, ours / theirs);
}

// Makes this run's folder in the test user's home with a 16 MiB random file, eight more names for it
// (hard links: the server reads each from the same cached pages, as it would eight files of its own), and a
// 1 MiB text file, all the user's.
std::unique_ptr<tolvane::testing::TempDir> prepare(const std::map<std::string, std::string>& env) {
    auto* user = ::getpwnam(env.at("SSHD_USER").c_str());
    if (!user)
        throw std::runtime_error("no test user");
    auto dir = std::make_unique<tolvane::testing::TempDir>("transfers-bench-", user->pw_dir);
    std::string q = "'" + dir->path().string() + "'";
    std::string setup = "head -c 16777216 /dev/urandom > " + q + "/16m.bin";
    for (int i = 0; i < kFiles; ++i)
        setup += " && ln " + q + "/16m.bin " + q + "/f" + std::to_string(i) + ".bin";
    setup += " && yes 'a line of text for the save' | head -c 1048576 > " + q + "/1m.txt && chown -R " +
             env.at("SSHD_USER") + ": " + q;
    if (std::system(setup.c_str()) != 0)
        throw std::runtime_error("could not prepare " + dir->path().string());
    return dir;
}

} // namespace

int main(int argc, char** argv) {
    bool uploads_only = argc > 1 && std::string(argv[1]) == "uploads";
    if (uploads_only) {
        --argc;
        ++argv;
    }
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    int delay_ms = argc > 2 ? std::atoi(argv[2]) : 0;
    if (rounds < 1 || delay_ms < 0) {
        std::cerr << "usage: transfers-bench [uploads] [rounds >= 1] [one-way delay in ms >= 0]\n";
        return 2;
    }
    Bench b;
    b.env = bench::load_sshd_env("transfers-bench", "SSHD_USER");
    b.port = static_cast<std::uint16_t>(std::stoul(b.env.at("SSHD_PORT")));
    std::unique_ptr<DelayRelay> relay;
    if (delay_ms > 0) {
        relay = std::make_unique<DelayRelay>(b.port, std::chrono::milliseconds(delay_ms));
        b.port = relay->port();
    }
    try {
        b.remote = prepare(b.env);
        b.directory = b.remote->path().string();
        if (uploads_only) {
            compare_uploads(b, rounds);
            b.runtime.stop();
            return 0;
        }
        std::vector<double> od, ou, os, gd, gu, sd, su, o8d, o8a, o8u, g8d, g8u, s8d, s8u;
        for (int i = 0; i < rounds; ++i) {
            auto o = b.ours();
            od.push_back(o.download);
            ou.push_back(o.upload);
            os.push_back(o.save);
            gd.push_back(b.sftp_get());
            gu.push_back(b.sftp_put());
            sd.push_back(b.sftp_get(kOurRequestSize));
            su.push_back(b.sftp_put(kOurRequestSize));
            auto e = b.eight();
            o8d.push_back(e.download);
            o8a.push_back(e.saved_after);
            o8u.push_back(e.upload);
            g8d.push_back(b.sftp_get_eight());
            g8u.push_back(b.sftp_put_eight());
            s8d.push_back(b.sftp_get_eight(kOurRequestSize));
            s8u.push_back(b.sftp_put_eight(kOurRequestSize));
        }
        std::printf(
            "rounds: %d, medians, on an open session (sftp: batch minus an empty batch), %s\n", rounds,
            delay_ms ? ("round trip " + std::to_string(2 * delay_ms) + " ms through the relay").c_str()
                     : "loopback");
        report("16 MiB download vs sftp", median(od), median(gd));
        report("16 MiB upload   vs sftp", median(ou), median(gu));
        report("16 MiB download vs sftp -B 32768", median(od), median(sd));
        report("16 MiB upload   vs sftp -B 32768", median(ou), median(su));
        report("8 x 16 MiB download + save vs one sftp batch", median(o8d), median(g8d));
        report("8 x 16 MiB upload   vs one sftp batch", median(o8u), median(g8u));
        report("8 x 16 MiB download + save vs sftp -B 32768", median(o8d), median(s8d));
        report("  saved once whole    vs sftp -B 32768", median(o8a), median(s8d));
        report("8 x 16 MiB upload   vs sftp -B 32768", median(o8u), median(s8u));
        std::printf("%-44s ours %8.3f s\n", "1 MiB text read + atomic save", median(os));
        std::printf("%-44s ours / 16 MiB download: %.2f\n", "", median(os) / median(od));
    } catch (const std::exception& e) {
        std::cerr << "transfers-bench: " << e.what() << "\n";
        return 1;
    }
    b.runtime.stop();
    return 0;
}
