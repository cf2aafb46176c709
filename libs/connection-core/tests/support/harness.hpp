#pragma once

// Helpers for the tests that talk to a real SSH server: the sshd fixture's settings by key, a run time
// per test, trust providers and event collection.

#include "session/access.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/session/session.hpp"
#include "tolvane/testing/files.hpp"
#include "tolvane/testing/fixtures.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::connection_core::testing {

using namespace tolvane::connection_core::session;

using ::tolvane::testing::read_file;

// The sshd fixture's setting `key`; throws when it has none.
std::string env(const std::string& key);

class Runner {
public:
    Runner()
        : runtime_(2, 2) {}
    ~Runner() { runtime_.stop(); }
    template <class T> T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(runtime_.executor(), std::move(op), boost::asio::use_future).get();
    }
    async::Runtime& runtime() { return runtime_; }

private:
    async::Runtime runtime_;
};

// The sentence of the error `op` fails with, or "(no error)".
template <class T> std::string error_of(Runner& runner, boost::asio::awaitable<T> op) {
    try {
        runner.run(std::move(op));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Trusts or rejects every key and records what it was shown.
class FixedTrust : public TrustProvider {
public:
    explicit FixedTrust(bool answer)
        : answer_(answer) {}
    boost::asio::awaitable<bool> verify(ServerKey key) override;
    std::vector<ServerKey> seen;

private:
    bool answer_;
};

// Never answers; notes that it was asked.
class SilentTrust : public TrustProvider {
public:
    boost::asio::awaitable<bool> verify(ServerKey key) override;
    std::atomic<bool> asked{false};
};

Request fixture_request(const std::string& port_key = "SSHD_PORT");
Authentication password(const std::string& secret);
Authentication key_file(const std::string& path, std::optional<std::string> passphrase = std::nullopt);

// Opens a session, or gives the error's full chain prefixed with "error: ".
struct Opened {
    std::shared_ptr<Session> session;
    std::string error; // outermost sentence
    std::string chain;
};
Opened open(Runner& runner, Request request, Authentication auth, std::shared_ptr<TrustProvider> trust,
            async::CancellationToken token = {});
Opened open(Runner& runner, Request request, Authentication auth, std::shared_ptr<TrustProvider> trust,
            async::CancellationToken token, OpenOptions options);

// A test with a session to the sshd fixture as its test user (password; any host key trusted), closed
// after the test. Without the fixture it skips, and `session` stays empty for a SetUp that goes on.
class ConnectedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Runner runner;
    std::shared_ptr<Session> session;
};

void send_input(Runner& runner, Session& session, const std::string& text);
// Reads events until the closed one (or 30 s).
std::vector<Event> collect_until_closed(Runner& runner, Session& session);
// Reads output until `needle` shows up (or 30 s); returns what was read.
std::string read_until(Runner& runner, Session& session, const std::string& needle,
                       std::vector<Event>* events = nullptr);
std::string joined_output(const std::vector<Event>& events);

// The server-side process that serves our connection (the parent of the remote shell).
int server_process_of(const Session& session);
int local_port(Session& session);
std::size_t open_descriptors();
// Waits up to `seconds` for a line containing every one of `parts` in the log file.
bool log_has(const std::string& log, const std::vector<std::string>& parts, int seconds = 5);

} // namespace tolvane::connection_core::testing
