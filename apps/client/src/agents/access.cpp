// Turning agent access on: the chosen hosts checked, a loopback listener on a port the system picks, a
// fresh bearer token, the previous access ended, then the endpoint started for the new one.
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/vault/unlocked.hpp"
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"

#include <algorithm>
#include <boost/system/system_error.hpp>

namespace tolvane::app::agents {

namespace {

constexpr std::size_t kMaxGrantedHosts = 256;

void check_hosts(const AccessConfig& config, const vault::records::VaultData& data) {
    if (config.host_ids.empty() || config.host_ids.size() > kMaxGrantedHosts)
        throw Error("Choose at least one host");
    for (const auto& id : config.host_ids) {
        auto saved = std::any_of(data.hosts.begin(), data.hosts.end(),
                                 [&](const vault::records::Host& h) { return h.id.view() == id; });
        if (!saved)
            throw Error("A selected host is unavailable");
    }
}

boost::asio::ip::tcp::acceptor loopback_listener(async::Runtime::executor_type executor) {
    try {
        using boost::asio::ip::tcp;
        return tcp::acceptor(executor, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    } catch (const boost::system::system_error& e) {
        throw Error("The agent endpoint could not listen: " + e.code().message());
    }
}

// Two record identifiers: 64 lowercase hex digits from the system's random source.
SecretString bearer_token() {
    std::string text = new_id();
    text += new_id();
    SecretString token{std::string_view(text)};
    wipe_string(text);
    return token;
}

} // namespace

Awaitable<AgentConnection> Agent::enable(AccessConfig config) {
    auto self = shared_from_this();
    const Change change = co_await begin_change();

    std::optional<boost::asio::ip::tcp::acceptor> listener;
    AgentConnection connection;
    std::uint64_t epoch = 0;
    async::CancellationToken access_token;
    {
        auto held = co_await bridge_.guard();
        if (!held.is_open())
            throw Error("Unlock the vault first");
        check_hosts(config, held.open().data());
        epoch = bridge_.lock_epoch();
        access_token = bridge_.sync_token().child();
        listener.emplace(loopback_listener(executor_));
        connection.endpoint =
            "http://127.0.0.1:" + std::to_string(listener->local_endpoint().port()) + "/mcp";
        connection.token = bearer_token();
    }

    // A failed save here leaves the old access ended and none installed; the listener closes with it.
    co_await end_access(change);
    co_await jobs_.with([](std::vector<Job>& list) {
        std::erase_if(list, [](const Job& job) { return job.origin == Origin::Agent; });
    });
    Access granted{std::move(config), connection.endpoint, access_token, epoch};
    co_await access_.with([&](std::optional<Access>& current) {
        if (current)
            current->cancel.cancel();
        current = std::move(granted);
    });
    serve_(std::move(*listener), self, connection.token, epoch, access_token);
    co_return connection;
}

} // namespace tolvane::app::agents
