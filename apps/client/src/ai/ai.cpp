// The AI assistant object: the settings commands over the vault's "aiState", and the one request at a time.

#include "tolvane/app/ai/ai.hpp"

#include "tolvane/common/async/race.hpp"
#include "tolvane/common/error.hpp"

#include <exception>
#include <utility>

namespace tolvane::app {

namespace {

// One sentence covers both endings, so the caller cannot tell a vault lock from a cancel.
const char* const kEnded = "Vault locked or AI request cancelled";

// Cancels the request token when the asking task goes away before its outcome stands.
class CancelUnlessDisarmed {
public:
    explicit CancelUnlessDisarmed(async::CancellationToken token)
        : token_(std::move(token)) {}
    CancelUnlessDisarmed(const CancelUnlessDisarmed&) = delete;
    CancelUnlessDisarmed& operator=(const CancelUnlessDisarmed&) = delete;
    // Runs armed when ask is torn down while still suspended in the exchange, so whatever watches
    // the token learns that nobody waits for the answer any more.
    ~CancelUnlessDisarmed() {
        if (armed_)
            token_.cancel();
    }
    void disarm() noexcept { armed_ = false; }

private:
    async::CancellationToken token_;
    bool armed_ = true;
};

boost::asio::awaitable<std::string> ask_provider(boost::asio::thread_pool::executor_type blocking,
                                                 ai::Config config, std::string base_url, ai::Ask input,
                                                 ai::ExchangeLimits limits) {
    const SecretString user = ai::user_text(input);
    ai::ProviderRequest request = ai::request_body(config, ai::system_prompt(input.mode), user);
    std::string url = base_url + "/" + request.path;
    auto exchanged = ai::exchange(std::move(blocking), std::move(url), ai::request_headers(config),
                                  std::move(request.body), limits);
    SecretBytes reply = co_await std::move(exchanged);
    co_return ai::answer_of(config.provider, reply);
}

} // namespace

struct Ai::Start {
    ai::Config config;
    // The lock epoch when the configuration was read; ask compares it with the current one before
    // it returns an answer.
    std::uint64_t epoch = 0;
    async::CancellationToken token;
};

Ai::Ai(Bridge bridge, ai::ExchangeLimits limits)
    : bridge_(std::move(bridge))
    , limits_(limits) {}

boost::asio::awaitable<void> Ai::cancel() {
    auto held = co_await slot_mutex_.lock();
    // Taking the token out under the mutex means that two overlapping calls never both get it. It
    // is cancelled only after the unlock, so nothing the cancellation sets off runs while the slot
    // is held.
    std::optional<async::CancellationToken> token = std::exchange(slot_, std::nullopt);
    held.unlock();
    if (token)
        token->cancel();
}

boost::asio::awaitable<ai::Settings> Ai::settings() {
    auto held = co_await bridge_.guard();
    // Copied out so that the vault guard can be released before the text is parsed.
    SecretString stored = held.open().data().ai_state;
    held.release();
    if (stored.empty())
        co_return ai::Settings::preset();
    try {
        co_return ai::Settings::of(ai::Config::parse(stored));
    } catch (const Error&) {
        throw Error("AI settings are invalid; remove and configure them again");
    }
}

boost::asio::awaitable<ai::Settings> Ai::configure(ai::ConfigInput input, bool user_activation) {
    // These checks come before the cancel, so input refused here leaves a running request alone.
    std::string base_url = ai::validate_endpoint(input.provider, input.base_url);
    std::string model = ai::checked_model(input.model);
    if (input.api_key)
        ai::check_api_key(*input.api_key);
    // Before the vault is touched: even a configuration refused below has ended the running request.
    co_await cancel();
    // Named before the co_await (see common/async/async.hpp).
    auto edit = [input = std::move(input), base_url = std::move(base_url), model = std::move(model),
                 user_activation](vault::records::VaultData& document) {
        // Stored text that cannot be parsed throws here and blocks the change; clear() is the way
        // out, since it empties the text without reading it.
        std::optional<ai::Config> stored;
        if (!document.ai_state.empty())
            stored = ai::Config::parse(document.ai_state);
        if (!user_activation && (!stored || stored->base_url != base_url))
            throw Error(std::string(ai::kAddressNeedsUser));
        ai::Config next{input.provider, base_url, model, ai::choose_key(input, base_url, stored)};
        document.ai_state = next.to_json();
    };
    auto saved = bridge_.mutate(std::move(edit));
    co_await std::move(saved);
    // The reply is read back from the vault, so it shows what is stored and passes through the
    // same key-free form as "ai_settings".
    auto reread = settings();
    co_return co_await std::move(reread);
}

boost::asio::awaitable<void> Ai::clear() {
    co_await cancel();
    auto edit = [](vault::records::VaultData& document) {
        document.ai_state.clear();
    };
    auto saved = bridge_.mutate(std::move(edit));
    co_await std::move(saved);
}

boost::asio::awaitable<Ai::Start> Ai::start_request() {
    auto held = co_await bridge_.guard();
    const Unlocked& open = held.open();
    if (open.data().ai_state.empty())
        throw Error("Configure an AI connection first");
    Start start{ai::Config::parse(open.data().ai_state), bridge_.lock_epoch(), {}};
    // Under the vault mutex: a lock that follows always shows in the epoch or the token.
    start.token = bridge_.sync_token().child();
    held.release();
    co_return start;
}

boost::asio::awaitable<void> Ai::publish(const async::CancellationToken& token) {
    auto held = co_await slot_mutex_.lock();
    // The token there belongs to a request that has ended (the permit was free): dropped, not cancelled.
    slot_ = token;
}

boost::asio::awaitable<std::string> Ai::ask(ai::Ask input) {
    input.check();
    // A second question is refused at once instead of queued. The permit lives in this frame, so
    // it is held until the request has ended, by any path.
    std::optional<async::Permit> permit = permit_.try_acquire();
    if (!permit)
        throw Error("An AI request is already running");
    auto starting = start_request();
    Start start = co_await std::move(starting);
    // The stored address goes through the endpoint rules again on each request, before the key is
    // sent to it.
    std::string base_url = ai::validate_endpoint(start.config.provider, start.config.base_url);
    auto published = publish(start.token);
    co_await std::move(published);
    CancelUnlessDisarmed guard(start.token);

    std::optional<std::string> answer;
    std::exception_ptr failure;
    try {
        auto asking = ask_provider(bridge_.blocking_pool(), std::move(start.config), std::move(base_url),
                                   std::move(input), limits_);
        // Only the configuration was moved away above; the token and epoch in start are still
        // needed for the checks after the race.
        auto raced = async::until_cancelled(start.token, std::move(asking));
        answer = co_await std::move(raced);
    } catch (...) {
        // Kept rather than rethrown here, so that a transfer that failed because of a cancel or
        // lock is reported as ended and not as a provider failure.
        failure = std::current_exception();
    }
    // Nothing suspends after this point, so there is no exchange left to stop. The slot keeps the
    // finished token until the next publish or cancel.
    guard.disarm();
    // Whatever the exchange produced, a request that outlived its vault or was cancelled has no answer.
    if (start.token.is_cancelled() || bridge_.lock_epoch() != start.epoch || (!answer && !failure))
        throw Error(kEnded);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*answer);
}

} // namespace tolvane::app
