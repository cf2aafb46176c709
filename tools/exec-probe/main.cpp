// exec-probe: opens one SSH session with a password and runs remote commands on it, printing each result
// as one JSON line (the Execution record), or {"error": SENTENCE} when the run could not start.
//
//   exec-probe --address HOST --port N --user NAME --password-env VAR --trust SHA256:...|accept
//              [--timeout-ms N] [--cancel-after-ms N] COMMAND...
//
// Each COMMAND runs on its own exec channel of the same session, one after the other. The password comes
// from the environment, never from the command line. Exit status 0 when every command started, 1 when the
// session could not be opened or a run was refused, 2 on bad usage.
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/connection_core/exec/execution.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <iostream>

namespace asio = boost::asio;
using namespace tolvane;
using namespace tolvane::connection_core;

namespace {

struct Options {
    session::Request request;
    std::string password_env, trust = "accept";
    long timeout_ms = 30000, cancel_after_ms = -1;
    std::vector<std::string> commands;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "exec-probe: " << why << "\n"
              << "usage: exec-probe --address HOST --port N --user NAME --password-env VAR "
                 "[--trust accept|SHA256:...] [--timeout-ms N] [--cancel-after-ms N] COMMAND...\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(a + " needs a value");
            return argv[++i];
        };
        try {
            if (a == "--address")
                o.request.address = value();
            else if (a == "--port")
                o.request.port = static_cast<std::uint16_t>(std::stoul(value()));
            else if (a == "--user")
                o.request.username = value();
            else if (a == "--password-env")
                o.password_env = value();
            else if (a == "--trust")
                o.trust = value();
            else if (a == "--timeout-ms")
                o.timeout_ms = std::stol(value());
            else if (a == "--cancel-after-ms")
                o.cancel_after_ms = std::stol(value());
            else if (a.starts_with("--"))
                usage("unknown option " + a);
            else
                o.commands.push_back(a);
        } catch (const std::logic_error&) {
            usage("bad value for " + a);
        }
    }
    if (o.request.address.empty() || o.request.username.empty() || o.password_env.empty() ||
        o.commands.empty())
        usage("--address, --user, --password-env and a command are required");
    return o;
}

class FixedTrust : public session::TrustProvider {
public:
    explicit FixedTrust(std::string answer)
        : answer_(std::move(answer)) {}
    asio::awaitable<bool> verify(session::ServerKey key) override {
        co_return answer_ == "accept" || key.fingerprint == answer_;
    }

private:
    std::string answer_;
};

asio::awaitable<void> cancel_later(std::chrono::milliseconds after, async::CancellationToken token) {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    co_await timer.async_wait(asio::use_awaitable);
    token.cancel();
}

asio::awaitable<int> probe(Options o) {
    const char* secret = std::getenv(o.password_env.c_str());
    if (!secret)
        usage("the environment has no " + o.password_env);
    std::shared_ptr<session::Session> s;
    // Named first, not built inside the co_await (see common/async/async.hpp).
    session::Authentication authentication = session::PasswordAuthentication{SecretString(secret)};
    auto trust = std::make_shared<FixedTrust>(o.trust);
    async::CancellationToken opening;
    try {
        s = co_await session::Session::open_with_cancel(o.request, std::move(authentication), trust, opening);
    } catch (const Error& e) {
        std::cout << R"({"error":)" << json::Value(e.what()).dump() << "}\n";
        co_return 1;
    }
    int status = 0;
    for (const auto& command : o.commands) {
        async::CancellationToken cancel;
        if (o.cancel_after_ms >= 0)
            asio::co_spawn(co_await asio::this_coro::executor,
                           cancel_later(std::chrono::milliseconds(o.cancel_after_ms), cancel),
                           asio::detached);
        try {
            auto e = co_await exec::execute(s, command, std::chrono::milliseconds(o.timeout_ms), cancel);
            std::cout << exec::to_json(e) << "\n" << std::flush;
        } catch (const Error& e) {
            std::cout << R"({"error":)" << json::Value(e.what()).dump() << "}\n" << std::flush;
            status = 1;
        }
    }
    co_await s->close();
    co_return status;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    async::Runtime runtime(2, 2);
    auto done = asio::co_spawn(runtime.executor(), probe(std::move(options)), asio::use_future);
    int status = done.get();
    runtime.stop();
    return status;
}
