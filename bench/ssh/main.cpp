// Compares our session core with OpenSSH's ssh against the sshd fixture; see README.md.
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace tolvane;
using namespace tolvane::connection_core::session;
using Clock = std::chrono::steady_clock;

namespace {

const char* kRemoteFile = "/tmp/tolvane-bench-16MiB";
constexpr std::size_t kFileBytes = 16 * 1024 * 1024;

std::map<std::string, std::string> load_env() {
    std::map<std::string, std::string> env;
    const char* dir = std::getenv("TOLVANE_FIXTURES");
    if (!dir) {
        std::cerr << "ssh-bench: set TOLVANE_FIXTURES to the fixture directory (see README.md)\n";
        std::exit(2);
    }
    std::ifstream in(std::string(dir) + "/sshd.env");
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    if (env.empty()) {
        std::cerr << "ssh-bench: no sshd.env in " << dir << "\n";
        std::exit(2);
    }
    return env;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class AcceptAll : public TrustProvider {
public:
    asio::awaitable<bool> verify(ServerKey) override { co_return true; }
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Bench {
    std::map<std::string, std::string> env;
    async::Runtime runtime{2, 2};

    Request request() const {
        Request r;
        r.address = env.at("SSHD_HOST");
        r.port = static_cast<std::uint16_t>(std::stoul(env.at("SSHD_PORT")));
        r.username = env.at("SSHD_USER");
        return r;
    }

    std::shared_ptr<Session> open() {
        KeyAuthentication key{SecretString(read_file(env.at("SSHD_KEY_ED25519"))), std::nullopt};
        auto op = Session::open_with_cancel(request(), std::move(key), std::make_shared<AcceptAll>(),
                                            async::CancellationToken());
        return asio::co_spawn(runtime.executor(), std::move(op), asio::use_future).get();
    }

    static asio::awaitable<std::size_t> drain(std::shared_ptr<Session> session) {
        std::size_t bytes = 0;
        auto lock = co_await session->events_lock().lock();
        while (auto e = co_await session->events().pop()) {
            bytes += e->bytes.size();
            if (e->kind == Event::Kind::closed)
                break;
        }
        co_return bytes;
    }

    static asio::awaitable<void> type(std::shared_ptr<Session> session, std::string text) {
        Command c = InputCommand{{text.begin(), text.end()}};
        co_await session->commands().push(std::move(c));
    }

    double ours_connect() {
        auto start = Clock::now();
        auto s = open();
        auto took = seconds(Clock::now() - start);
        asio::co_spawn(runtime.executor(), s->close(), asio::use_future).get();
        return took;
    }

    std::pair<double, std::size_t> ours_throughput() {
        auto start = Clock::now();
        auto s = open();
        asio::co_spawn(runtime.executor(),
                       type(s, std::string("stty -echo; base64 ") + kRemoteFile + "; exit\n"),
                       asio::use_future)
            .get();
        auto bytes = asio::co_spawn(runtime.executor(), drain(s), asio::use_future).get();
        return {seconds(Clock::now() - start), bytes};
    }

    std::string ssh(const std::string& flags, const std::string& command) const {
        return "ssh -F /dev/null -q -o BatchMode=yes -o StrictHostKeyChecking=no -o "
               "UserKnownHostsFile=/dev/null "
               "-o Ciphers=chacha20-poly1305@openssh.com -o KexAlgorithms=curve25519-sha256 -o "
               "IdentitiesOnly=yes -i " +
               env.at("SSHD_KEY_ED25519") + " -p " + env.at("SSHD_PORT") + " " + flags + " " +
               env.at("SSHD_USER") + "@" + env.at("SSHD_HOST") + " '" + command + "'";
    }

    static double timed(const std::string& command) {
        auto start = Clock::now();
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("failed: " + command);
        return seconds(Clock::now() - start);
    }
};

void report(const char* what, double ours, double theirs) {
    std::printf("%-22s ours %8.3f s   openssh %8.3f s   ratio %.2f\n", what, ours, theirs, ours / theirs);
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    Bench b;
    b.env = load_env();
    if (std::system((std::string("head -c ") + std::to_string(kFileBytes) + " /dev/urandom > " + kRemoteFile +
                     " && chmod 644 " + kRemoteFile)
                        .c_str()) != 0)
        return 1;
    try {
        std::vector<double> oc, tc, ot, tt;
        std::size_t bytes = 0;
        for (int i = 0; i < rounds; ++i) {
            oc.push_back(b.ours_connect());
            tc.push_back(Bench::timed(b.ssh("", "true")));
            auto [t, n] = b.ours_throughput();
            ot.push_back(t);
            bytes = n;
            tt.push_back(Bench::timed(b.ssh("-tt", std::string("base64 ") + kRemoteFile) + " > /dev/null"));
        }
        std::printf("rounds: %d, medians; terminal output read: %zu bytes\n", rounds, bytes);
        report("time to connected", median(oc), median(tc));
        report("base64 of 16 MiB", median(ot), median(tt));
        std::printf("ours: %.1f MB/s through the event queue\n",
                    static_cast<double>(bytes) / median(ot) / 1e6);
    } catch (const std::exception& e) {
        std::cerr << "ssh-bench: " << e.what() << "\n";
        std::remove(kRemoteFile);
        return 1;
    }
    std::remove(kRemoteFile);
    b.runtime.stop();
    return 0;
}
