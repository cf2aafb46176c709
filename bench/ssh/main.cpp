// Compares our session core, as the whole ssh-probe process, with OpenSSH's ssh as a whole process, on the
// sshd fixture, in one run; see README.md.
#include "tolvane/bench/fixture.hpp"
#include "tolvane/bench/openssh.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using tolvane::bench::Clock;
using tolvane::bench::median;

namespace {

constexpr std::size_t kFileBytes = 16 * 1024 * 1024;
constexpr const char* kFloodCommand = "head -c 1073741824 /dev/zero";

void run_or_throw(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

// What one finished process cost, by the kernel's accounting.
struct Run {
    double wall = 0;
    double cpu = 0;   // user + system seconds
    double peak = 0;  // MiB, resident
    double bytes = 0; // read from its standard output
};

// Where a child's output goes. OpenSSH's ssh spins while its standard output cannot take more, which
// would charge it for the reader's slowness, so the timed runs write to /dev/null; a pipe read at `rate`
// bytes per second for `seconds` (then the child is stopped) shows what a slow reader costs in memory.
struct Reader {
    bool pipe = false;
    double rate = 0;
    double seconds = 0;
};

Run run_process(const std::vector<std::string>& argv, Reader reader) {
    int out[2] = {-1, -1};
    if (reader.pipe && ::pipe(out) != 0)
        throw std::runtime_error(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (reader.pipe) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    auto start = Clock::now();
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (reader.pipe)
        ::close(out[1]);
    if (rc != 0) {
        if (reader.pipe)
            ::close(out[0]);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    }
    Run r;
    if (reader.pipe) {
        std::vector<char> buffer(16 * 1024);
        for (;;) {
            auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (elapsed >= reader.seconds) {
                ::kill(pid, SIGTERM);
                break;
            }
            auto n = ::read(out[0], buffer.data(), buffer.size());
            if (n <= 0)
                break;
            r.bytes += static_cast<double>(n);
            auto ahead = r.bytes / reader.rate - elapsed;
            if (ahead > 0)
                std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        }
        ::close(out[0]);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
    auto seconds = [](timeval t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    r.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    r.peak = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!reader.pipe && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        throw std::runtime_error("failed: " + argv[0] + " (" + std::to_string(status) + ")");
    return r;
}

struct Bench {
    std::map<std::string, std::string> env;
    // Another build's probe (say, before a change) through TOLVANE_SSH_PROBE.
    std::string probe = std::getenv("TOLVANE_SSH_PROBE") ? std::getenv("TOLVANE_SSH_PROBE") : SSH_PROBE_PATH;

    std::vector<std::string> ours(const std::string& key, const std::string& input) const {
        std::vector<std::string> argv = {probe,
                                         "--address",
                                         env.at("SSHD_HOST"),
                                         "--port",
                                         env.at("SSHD_PORT"),
                                         "--user",
                                         env.at("SSHD_USER"),
                                         "--key",
                                         key,
                                         "--output",
                                         "raw",
                                         "--timeout-ms",
                                         "3600000"};
        if (!input.empty()) {
            argv.push_back("--input");
            argv.push_back(input);
        }
        return argv;
    }

    // Same server, user, key type, key exchange and cipher as ours negotiates.
    std::vector<std::string> theirs(const std::string& key, const std::string& command) const {
        std::vector<std::string> argv = tolvane::bench::openssh("ssh", key);
        argv.insert(argv.end(), {"-q", "-tt", "-p", env.at("SSHD_PORT"),
                                 env.at("SSHD_USER") + "@" + env.at("SSHD_HOST")});
        if (!command.empty())
            argv.push_back(command);
        return argv;
    }
};

struct Pair {
    std::vector<Run> ours, theirs;
};

// Runs the two in turn, ours then theirs, `rounds` times, so drift of a shared machine hits both alike.
Pair alternate(int rounds, const std::vector<std::string>& ours, const std::vector<std::string>& theirs,
               Reader reader) {
    Pair p;
    for (int i = 0; i < rounds; ++i) {
        p.ours.push_back(run_process(ours, reader));
        p.theirs.push_back(run_process(theirs, reader));
    }
    return p;
}

void report(const char* what, const Pair& p) {
    auto field = [](const std::vector<Run>& runs, double Run::*f) {
        std::vector<double> v;
        for (const auto& r : runs)
            v.push_back(r.*f);
        return median(v);
    };
    struct Figure {
        const char* name;
        double Run::*field;
        const char* unit;
    };
    const Figure figures[] = {
        {"wall", &Run::wall, "s"}, {"cpu", &Run::cpu, "s"}, {"peak", &Run::peak, "MiB"}};
    for (const auto& f : figures) {
        auto a = field(p.ours, f.field), b = field(p.theirs, f.field);
        std::printf("%-34s %-4s ours %9.3f %-3s  ssh %9.3f %-3s  ratio %.2f\n", what, f.name, a, f.unit, b,
                    f.unit, a / b);
    }
    if (p.ours.back().bytes > 0)
        std::printf("%-34s read ours %.0f bytes, ssh %.0f bytes\n", what, p.ours.back().bytes,
                    p.theirs.back().bytes);
}

// A key whose every login runs `command` instead of what the client asks for: the wrapper that prints the
// directory marker never runs, so every byte of output passes the marker scanner unmatched.
class ForcedCommandKey {
public:
    ForcedCommandKey(const std::string& authorized_keys, const std::string& command)
        : authorized_(authorized_keys) {
        key_ = (dir_.path() / "forced").string();
        run_or_throw("ssh-keygen -q -N '' -t ed25519 -C tolvane-bench-forced -f " + key_);
        std::ifstream pub(key_ + ".pub");
        std::string line;
        std::getline(pub, line);
        line_ = "command=\"" + command + "\" " + line;
        std::ofstream(authorized_, std::ios::app) << line_ << "\n";
    }
    ~ForcedCommandKey() {
        std::ifstream in(authorized_);
        std::stringstream kept;
        std::string line;
        while (std::getline(in, line))
            if (line != line_)
                kept << line << "\n";
        in.close();
        std::ofstream(authorized_, std::ios::trunc) << kept.str();
    }
    const std::string& path() const { return key_; }

private:
    std::string authorized_;
    tolvane::testing::TempDir dir_{"tolvane-bench-"};
    std::string key_, line_;
};

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    double slow_seconds = argc > 2 ? std::atof(argv[2]) : 20;
    if (rounds < 1 || slow_seconds <= 0) {
        std::cerr << "usage: ssh-bench [rounds] [seconds of the slow reader]\n";
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Bench b;
    b.env = tolvane::bench::load_sshd_env("ssh-bench", "SSHD_HOST");
    const auto& key = b.env.at("SSHD_KEY_ED25519");
    // The file the server's user reads, in a folder of this run's own within the fixture's (which that user
    // may enter through its group), not under a name in /tmp that others could take first.
    const tolvane::testing::TempDir scratch("bench-", b.env.at("SSHD_DIR"));
    struct stat fixture {};
    if (::stat(b.env.at("SSHD_DIR").c_str(), &fixture) != 0 ||
        ::chown(scratch.path().c_str(), static_cast<uid_t>(-1), fixture.st_gid) != 0) {
        std::cerr << "ssh-bench: could not give " << scratch.path() << " the fixture's group\n";
        return 1;
    }
    std::filesystem::permissions(scratch.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec);
    const std::string remote_file = (scratch.path() / "16MiB").string();
    try {
        run_or_throw("head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + remote_file +
                     " && chmod 644 " + remote_file);
        std::string base64 = "base64 " + remote_file;
        std::printf(
            "ssh-bench: %d rounds, medians; ours is tools/ssh-probe as a whole process, ssh is OpenSSH's\n",
            rounds);
        report("connect, terminal, exit",
               alternate(rounds, b.ours(key, "exit\\n"), b.theirs(key, "exit"), {}));
        report(
            "base64 of 16 MiB through the pty",
            alternate(rounds, b.ours(key, "stty -echo; " + base64 + "; exit\\n"), b.theirs(key, base64), {}));
        {
            ForcedCommandKey forced(b.env.at("SSHD_DIR") + "/authorized_keys", base64);
            report("same, forced command (no marker)",
                   alternate(rounds, b.ours(forced.path(), ""), b.theirs(forced.path(), ""), {}));
        }
        report("1 GiB flood read at full speed",
               alternate(1, b.ours(key, std::string("stty -echo; ") + kFloodCommand + "; exit\\n"),
                         b.theirs(key, kFloodCommand), {}));
        Reader slow{true, 160'000, slow_seconds};
        report("1 GiB flood read at 160 KB/s",
               alternate(1, b.ours(key, std::string("stty -echo; ") + kFloodCommand + "; exit\\n"),
                         b.theirs(key, kFloodCommand), slow));
    } catch (const std::exception& e) {
        std::cerr << "ssh-bench: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
