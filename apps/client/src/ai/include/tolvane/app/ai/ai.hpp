#pragma once

#include "tolvane/app/ai/request.hpp"
#include "tolvane/app/ai/settings.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace tolvane::app {

// The AI assistant: its settings inside the vault and the one request that may run at a time. The request
// token is a child of the vault's cancellation token, so a lock ends a running request; a settings change
// ends it too.
class Ai {
public:
    explicit Ai(Bridge bridge, ai::ExchangeLimits limits = {});

    // Cancels the running (or last) request's token and empties the slot. Never fails.
    boost::asio::awaitable<void> cancel();

    // "ai_settings": the stored settings without the key, or the OpenAI preset when nothing is stored.
    boost::asio::awaitable<ai::Settings> settings();
    // "ai_configure": checks the input, ends a running request, stores the new configuration. Without
    // `user_activation` (Context::user_activation) the provider's address must stay as it is saved: every
    // question goes there.
    boost::asio::awaitable<ai::Settings> configure(ai::ConfigInput input, bool user_activation);
    // "ai_clear": ends a running request and empties the stored settings (saving even when empty).
    boost::asio::awaitable<void> clear();
    // "ai_ask": one question to the configured provider; the answer text.
    boost::asio::awaitable<std::string> ask(ai::Ask input);

private:
    // The stored configuration, its lock epoch and the request token derived under the vault mutex.
    struct Start;
    boost::asio::awaitable<Start> start_request();
    boost::asio::awaitable<void> publish(const async::CancellationToken& token);

    Bridge bridge_;
    ai::ExchangeLimits limits_;
    async::Semaphore permit_{1};
    async::AsyncMutex slot_mutex_;
    std::optional<async::CancellationToken> slot_;
};

} // namespace tolvane::app
