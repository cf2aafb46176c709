// Drives the application core through its command table, exactly as the interface does, beside OpenSSH's
// ssh on the same server, user, key type and cipher, in one run. See README.md.
#include "tolvane/app/application.hpp"
#include "tolvane/bench/fixture.hpp"
#include "tolvane/bench/openssh.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tolvane;
using namespace tolvane::app;
using tolvane::bench::Clock;
using tolvane::bench::median;
using tolvane::bench::read_file;
using tolvane::bench::seconds;

namespace {

// Base64 turns these 16,777,216 bytes into 22,369,624 characters before line breaks. The printed
// labels and the file name say 16 MiB in fixed text, so they have to change along with this value.
constexpr std::size_t kFileBytes = 16 * 1024 * 1024;
// The file the server sends in (b): in a folder of this run's own, so runs side by side keep apart.
std::string remote_file;

// Stands in for the window and for its dialogs in one object. Events are dropped, which costs
// nothing here because the benchmarks learn everything by polling, and the dialogs return no path.
class HeadlessApp final : public AppHandle, public Dialogs {
public:
    void emit(std::string_view) override {}
    Dialogs& dialogs() override { return *this; }
    void open_url(std::string_view) override {}
    void request_exit(int) override {}
    std::optional<std::filesystem::path> open_file(const DialogRequest&) override { return std::nullopt; }
    std::optional<std::filesystem::path> save_file(const DialogRequest&) override { return std::nullopt; }
};

// The private key goes through here too; its line breaks have to be escaped to fit into a JSON
// string.
std::string quote(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}

// Takes the sorted value at index p times n, rounded down and capped at the last one. With 200
// samples, p50 is index 100 and p99 is index 198, the second largest. Needs at least one value.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// User plus system time since the process began, so callers subtract two readings. For
// RUSAGE_CHILDREN the kernel counts only children that have ended and been waited for.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto tv = [](timeval t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return tv(usage.ru_utime) + tv(usage.ru_stime);
}

// A pid of 0 means this process. The line looks like "VmRSS:   5120 kB"; stol skips the blanks
// after the six-character label and stops at the unit, giving 5120. The result is 0 when the file
// or the line is absent, as for a process that has ended.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// A child process with pipes on its standard input and output.
struct Child {
    pid_t pid = -1;
    // The names are from the child's side: the parent writes to `in` and reads from `out`.
    int in = -1;
    int out = -1;

    // `to` carries bytes to the child and `from` carries them back. The parent closes the two ends
    // it gave away; if it kept the write end of `from`, reading `out` would never report the end
    // of the child's output.
    static Child spawn(const std::vector<std::string>& argv) {
        int to[2], from[2];
        if (::pipe(to) != 0 || ::pipe(from) != 0)
            throw std::runtime_error("pipe failed");
        Child c;
        c.pid = ::fork();
        if (c.pid == 0) {
            ::dup2(to[0], 0);
            ::dup2(from[1], 1);
            ::close(to[1]);
            ::close(from[0]);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            // execvp finds the end of the arguments by this null pointer. If it returns at all it
            // has failed, and the child leaves through _exit so that it does not run the parent's
            // cleanup.
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(to[0]);
        ::close(from[1]);
        c.in = to[1];
        c.out = from[0];
        return c;
    }
    // Reads until `needle` has been seen (or 20 s pass).
    bool read_until(std::string_view needle) {
        // Collects across reads, because the needle may arrive in pieces. It is local, so bytes
        // that follow the needle in the same read are not kept for the next call.
        std::string seen;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            pollfd p{out, POLLIN, 0};
            // The 100 ms limit brings control back to the deadline check even when the child stays
            // silent.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            auto n = ::read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen.append(buf, static_cast<std::size_t>(n));
            if (seen.find(needle) != std::string::npos)
                return true;
        }
        return false;
    }
    // SIGTERM ends the client without relying on it to notice that its input was closed. Waiting
    // for it reaps the process and adds its CPU time to RUSAGE_CHILDREN, which is one reason
    // throughput() works with differences.
    void finish() {
        ::close(in);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(out);
    }
};

struct Bench {
    std::map<std::string, std::string> env;
    // Declared before app, so the folder is removed only after the application that keeps its data
    // there is gone.
    tolvane::testing::TempDir data_dir{"tolvane-connections-bench-"};
    std::unique_ptr<Application> app;
    std::string credential;

    Bench() {
        // Only the host is checked here. Another missing setting makes env.at() throw, which ends
        // the run through the handler in main.
        env = bench::load_sshd_env("connections-bench", "SSHD_HOST");
        ApplicationOptions options;
        options.app = std::make_shared<HeadlessApp>();
        options.data_directory = data_dir.path();
        app = Application::setup(std::move(options));
        ok("vault_create", R"({"password":"correct horse battery"})");
        // A piece of JSON that start() pastes in unchanged, so everything inside has to be escaped
        // already.
        credential = R"({"kind":"privateKey","secret":)" + quote(read_file(env.at("SSHD_KEY_ED25519"))) +
                     R"(,"passphrase":""})";
    }
    ~Bench() { app.reset(); }

    // Throws on a refused command, so callers can use the reply without checking it. The reply has
    // to be JSON; drain() goes around this function to avoid the parsing.
    json::Value ok(std::string_view name, const std::string& args = "{}") {
        auto outcome = app->call(name, json::parse(args));
        if (!outcome.ok())
            throw std::runtime_error(std::string(name) + ": " + std::string(outcome.text()));
        return json::parse(outcome.text());
    }

    std::string id_args(const std::string& id) const { return R"({"id":)" + quote(id) + "}"; }

    // Returns the new tab's id while the connection may still be opening; wait_connected() has to
    // follow before anything is typed. The port is inserted without quotes, so the setting must be
    // a plain number.
    std::string start() {
        return ok("session_quick_start", R"({"target":{"address":)" + quote(env.at("SSHD_HOST")) +
                                             R"(,"port":)" + env.at("SSHD_PORT") + R"(,"username":)" +
                                             quote(env.at("SSHD_USER")) + R"(},"credential":)" + credential +
                                             "}")
            .get<std::string>();
    }

    // Returns a copy, since the list it searches lives only as long as this call.
    json::Value row(const std::string& id) {
        for (auto& r : ok("session_views"))
            if (r["id"] == id)
                return r;
        throw std::runtime_error("slot vanished");
    }

    // Polls the rows as tightly as the interface may until the tab is connected; remembers a first key.
    void wait_connected(const std::string& id) {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            auto r = row(id);
            if (r["status"] == "connected")
                return;
            // The status can be seen before its prompt is there, in which case the next round
            // looks again. Remembering the key is what keeps later connections free of this step.
            if (r["status"] == "hostKey" && !r["prompt"].is_null())
                ok("session_decide", R"({"id":)" + quote(id) + R"(,"fingerprint":)" +
                                         quote(r["prompt"]["fingerprint"].get<std::string>()) +
                                         R"(,"allow":true,"remember":true,"replace":true})");
            if (r["status"] == "failed")
                throw std::runtime_error("opening failed: " + json::dump(r["error"]));
            // The pause keeps the loop from spinning, and it can delay noticing the connection by
            // about half a millisecond, which is part of the measured time.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        throw std::runtime_error("not connected in 30 s");
    }

    // Sends the text as an array of byte values, so "a\n" becomes [97,10]. The cast keeps bytes
    // above 127 positive: 0xC3 is sent as 195, not -61.
    void type(const std::string& id, std::string_view text) {
        std::string args = R"({"id":)" + quote(id) + R"(,"bytes":[)";
        for (std::size_t i = 0; i < text.size(); ++i)
            args += (i ? "," : "") + std::to_string(static_cast<unsigned char>(text[i]));
        ok("session_input", args + "]}");
    }

    // Output bytes until `needle` shows up; the number of polls through `polls`.
    std::string read_until(const std::string& id, std::string_view needle, std::size_t* polls = nullptr) {
        std::string seen;
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            auto events = ok("session_events", id_args(id));
            if (polls)
                ++*polls;
            for (const auto& e : events) {
                // Any other event ends the read early, and the text returned then may lack the
                // needle.
                if (e["kind"] != "output")
                    return seen;
                for (const auto& b : e["bytes"])
                    seen.push_back(static_cast<char>(b.get<int>()));
            }
            // Checked after the whole reply has been taken in, so output that came with the needle
            // is returned too and cannot be mistaken for the answer to a later call.
            if (seen.find(needle) != std::string::npos)
                return seen;
        }
        throw std::runtime_error("output did not arrive");
    }

    // Bytes of output until the closed event. The reply text is scanned, not parsed: the interface, not the
    // core, parses it, so building a value tree here would charge the core with the reader's work.
    std::size_t drain(const std::string& id, std::size_t& polls) {
        // There is no deadline here: only the closed event or a failed command ends the loop, so
        // the remote command must end its session.
        std::size_t bytes = 0;
        const std::string args = id_args(id);
        for (;;) {
            auto outcome = app->call("session_events", json::parse(args));
            if (!outcome.ok())
                throw std::runtime_error("session_events: " + std::string(outcome.text()));
            ++polls;
            // A view into outcome, which therefore has to stay alive until the scan is over.
            // Output cannot imitate the markers searched for, because it appears in the reply only
            // as numbers.
            std::string_view text = outcome.text();
            for (auto at = text.find(R"("bytes":[)"); at != std::string_view::npos;
                 at = text.find(R"("bytes":[)", at)) {
                // Steps over the nine characters of the marker to the first number.
                at += 9;
                auto end = text.find(']', at);
                // An array holds one number more than it has commas: [13,10,65] has two commas and
                // counts as 3. An empty array would break that rule, so it is left out.
                if (end > at)
                    bytes += static_cast<std::size_t>(
                                 std::count(text.begin() + static_cast<std::ptrdiff_t>(at),
                                            text.begin() + static_cast<std::ptrdiff_t>(end), ',')) +
                             1;
                at = end;
            }
            // Tested after the counting, so output that shares a reply with the closed event is
            // included.
            if (text.find(R"("kind":"closed")") != std::string_view::npos)
                return bytes;
        }
    }

    // Flags have to stand before the destination, because ssh takes what follows it as the remote
    // command.
    std::vector<std::string> ssh(const std::vector<std::string>& flags, const std::string& command) const {
        std::vector<std::string> argv = bench::openssh("ssh", env.at("SSHD_KEY_ED25519"));
        argv.insert(argv.end(), {"-q", "-p", env.at("SSHD_PORT")});
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.push_back(env.at("SSHD_USER") + "@" + env.at("SSHD_HOST"));
        argv.push_back(command);
        return argv;
    }

    // The time includes starting the shell that runs the command. ssh passes on the remote exit
    // status, so a failing remote command throws as well.
    static double timed(const std::string& command) {
        auto begin = Clock::now();
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("failed: " + command);
        return seconds(Clock::now() - begin);
    }
};

void report(const char* what, double ours, double theirs, const char* unit = "s") {
    std::printf("%-30s ours %9.4f %s   openssh %9.4f %s   ratio %.2f\n", what, ours, unit, theirs, unit,
                ours / theirs);
}

// (a) quick start with a trusted key until the row says "connected", against `ssh host true`.
void time_to_connected(Bench& b, int rounds) {
    std::string first = b.start(); // remembers the host key
    b.wait_connected(first);
    b.ok("session_close", b.id_args(first));
    std::vector<double> ours, theirs;
    // Both sides run in turn within each round, so a change in the machine's load affects them
    // alike. Closing our tab lies outside the timed span, whereas the ssh figure covers its whole
    // process, including the disconnect.
    for (int i = 0; i < rounds; ++i) {
        auto begin = Clock::now();
        std::string id = b.start();
        b.wait_connected(id);
        ours.push_back(seconds(Clock::now() - begin));
        b.ok("session_close", b.id_args(id));
        theirs.push_back(Bench::timed(bench::shell_line(b.ssh({}, "true"))));
    }
    report("(a) quick start to connected", median(ours), median(theirs));
}

// (b) remote base64 of 16 MiB read through "session_events" polls to the end, against `ssh -tt`.
void throughput(Bench& b, int rounds) {
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    std::size_t bytes = 0, polls = 0;
    for (int i = 0; i < rounds; ++i) {
        // Read before the connection is opened, so the CPU figure covers the handshake and the
        // polling as well, just as the ssh process pays for its own login.
        double cpu = cpu_seconds(RUSAGE_SELF);
        auto begin = Clock::now();
        std::string id = b.start();
        b.wait_connected(id);
        // With exec, base64 takes the place of the shell, so the session closes when it ends.
        // Without that, the shell would wait for more input and drain() would not return.
        b.type(id, "exec base64 " + remote_file + "\n");
        polls = 0;
        bytes = b.drain(id, polls);
        ours.push_back(seconds(Clock::now() - begin));
        ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu);
        b.ok("session_close", b.id_args(id));

        double child_cpu = cpu_seconds(RUSAGE_CHILDREN);
        // The -tt flag forces a remote terminal, so this output passes through one just as ours
        // does.
        theirs.push_back(
            Bench::timed(bench::shell_line(b.ssh({"-tt"}, "base64 " + remote_file)) + " > /dev/null"));
        theirs_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - child_cpu);
    }
    report("(b) base64 16 MiB, wall", median(ours), median(theirs));
    report("(b) base64 16 MiB, client CPU", median(ours_cpu), median(theirs_cpu));
    // The byte and poll counts are those of the last round, while the rate divides by the median
    // time of all rounds, connecting included. The bytes also contain what the shell printed
    // before base64 began.
    std::printf("    %zu bytes in %zu polls (%.1f KiB per poll), %.1f MB/s through the command table\n",
                bytes, polls, static_cast<double>(bytes) / static_cast<double>(polls) / 1024.0,
                static_cast<double>(bytes) / median(ours) / 1e6);
}

// (c) one byte of input to its echo by the remote pseudo-terminal, p50 and p99.
void keystroke(Bench& b, int samples) {
    std::string id = b.start();
    b.wait_connected(id);
    // cat discards what it reads, so the "a" that comes back is the terminal's own echo and
    // appears once.
    b.type(id, "exec cat > /dev/null\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Reads away the echo of the command line. The word "cat" in it contains an "a", which would
    // otherwise answer the first sample before any key was sent.
    b.read_until(id, "/dev/null");
    std::vector<double> ours;
    for (int i = 0; i < samples; ++i) {
        auto begin = Clock::now();
        b.type(id, "a");
        b.read_until(id, "a");
        ours.push_back(seconds(Clock::now() - begin) * 1000.0);
    }
    b.ok("session_close", b.id_args(id));

    // The same remote command as above, so both sides wait for the same echo.
    Child ssh = Child::spawn(b.ssh({"-tt"}, "cat > /dev/null"));
    // Gives ssh time to log in and start cat, so that the samples measure the echo and not the
    // login.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> theirs;
    for (int i = 0; i < samples; ++i) {
        auto begin = Clock::now();
        if (::write(ssh.in, "a", 1) != 1 || !ssh.read_until("a"))
            throw std::runtime_error("ssh -tt did not echo");
        theirs.push_back(seconds(Clock::now() - begin) * 1000.0);
    }
    ssh.finish();
    report("(c) keystroke echo p50", percentile(ours, 0.5), percentile(theirs, 0.5), "ms");
    report("(c) keystroke echo p99", percentile(ours, 0.99), percentile(theirs, 0.99), "ms");
}

// (e) resident memory of the core with 1 and with 16 connected tabs, against 1 and 16 `ssh -tt` clients.
void memory(Bench& b) {
    // One connection is opened and closed before the baseline, so what the core allocates on first
    // use is not charged to the first tab.
    std::string warm = b.start(); // remembers the host key
    b.wait_connected(warm);
    b.ok("session_close", b.id_args(warm));
    std::vector<std::string> ids;
    long before = rss_kib(0);
    long ours_one = 0;
    for (int i = 0; i < 16; ++i) {
        ids.push_back(b.start());
        b.wait_connected(ids.back());
        if (i == 0) {
            // Lets the shell's first output arrive before the reading is taken; the same pause
            // comes before the reading with 16 tabs.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ours_one = rss_kib(0);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long ours_sixteen = rss_kib(0);
    for (const auto& id : ids)
        b.ok("session_close", b.id_args(id));

    std::vector<Child> clients;
    for (int i = 0; i < 16; ++i)
        clients.push_back(Child::spawn(b.ssh({"-tt"}, "cat > /dev/null")));
    // One wait covers the logins of all 16 clients, which were started without waiting for each
    // other.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long theirs_one = rss_kib(clients[0].pid);
    long theirs_sixteen = 0;
    // Resident memory includes pages shared between processes, such as library code, so this sum
    // counts them once per client.
    for (auto& c : clients)
        theirs_sixteen += rss_kib(c.pid);
    for (auto& c : clients)
        c.finish();
    std::printf("    core before any tab: %ld KiB\n", before);
    report("(e) resident memory, 1 tab", static_cast<double>(ours_one) / 1024.0,
           static_cast<double>(theirs_one) / 1024.0, "MiB");
    report("(e) resident memory, 16 tabs", static_cast<double>(ours_sixteen) / 1024.0,
           static_cast<double>(theirs_sixteen) / 1024.0, "MiB");
}

} // namespace

int main(int argc, char** argv) {
    // Five rounds by default, which makes 200 keystroke samples at 40 a round.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    // Lives until main returns, since the server reads the file in every round of throughput().
    // The server must see the same file system, because the local path is used in the remote
    // command.
    tolvane::testing::TempDir folder{"tolvane-connections-bench-file-"};
    remote_file = (folder.path() / "16MiB").string();
    // The test user reads it through the server.
    std::filesystem::permissions(
        folder.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                           std::filesystem::perms::others_exec);
    // The chmod makes the file readable to the test user whatever the umask is.
    if (std::system(("head -c " + std::to_string(kFileBytes) + " /dev/urandom > '" + remote_file +
                     "' && chmod 644 '" + remote_file + "'")
                        .c_str()) != 0)
        return 1;
    int status = 0;
    try {
        Bench b;
        std::printf(
            "rounds: %d, medians (keystrokes: %d samples); ratio is ours / OpenSSH's, below 1 is better\n",
            rounds, rounds * 40);
        memory(b); // first, before the other runs have grown the heap
        time_to_connected(b, rounds);
        throughput(b, rounds);
        keystroke(b, rounds * 40);
    } catch (const std::exception& e) {
        // Reached after Bench has been destroyed, so the application is already shut down. Status
        // 1 marks a failed run, as opposed to the 2 used for missing fixture settings.
        std::cerr << "connections-bench: " << e.what() << "\n";
        status = 1;
    }
    return status;
}
