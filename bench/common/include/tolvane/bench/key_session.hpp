#pragma once

// An SSH session to the sshd fixture as its test user with the fixture's ed25519 key, trusting the
// loopback server's host key as a benchmark may. For the benchmarks that link connection_core.

#include "tolvane/bench/fixture.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tolvane::bench {

class TrustLoopbackFixture : public connection_core::session::TrustProvider {
public:
    boost::asio::awaitable<bool> verify(connection_core::session::ServerKey) override { co_return true; }
};

inline std::shared_ptr<connection_core::session::Session>
open_key_session(async::Runtime& runtime, const std::map<std::string, std::string>& env, std::uint16_t port) {
    using namespace connection_core::session;
    Request r;
    r.address = env.at("SSHD_HOST");
    r.port = port;
    r.username = env.at("SSHD_USER");
    KeyAuthentication key{SecretString(read_file(env.at("SSHD_KEY_ED25519"))), std::nullopt};
    auto opening = Session::open_with_cancel(
        std::move(r), std::move(key), std::make_shared<TrustLoopbackFixture>(), async::CancellationToken());
    return boost::asio::co_spawn(runtime.executor(), std::move(opening), boost::asio::use_future).get();
}

} // namespace tolvane::bench
