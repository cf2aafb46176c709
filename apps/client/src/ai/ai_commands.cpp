#include "bodies.hpp"
#include "tolvane/app/ai/ai.hpp"

namespace tolvane::app::bodies {

Awaitable<Outcome> ai_settings(const Context& context) {
    auto ai = context.ai;
    auto pending = ai->settings();
    ai::Settings settings = co_await std::move(pending);
    co_return Outcome::json(SecretString(std::string_view(settings.to_json())));
}

Awaitable<Outcome> ai_configure(const Context& context, ai::ConfigInput config) {
    auto ai = context.ai;
    auto pending = ai->configure(std::move(config), context.user_activation);
    ai::Settings settings = co_await std::move(pending);
    co_return Outcome::json(SecretString(std::string_view(settings.to_json())));
}

Awaitable<Outcome> ai_clear(const Context& context) {
    auto ai = context.ai;
    auto pending = ai->clear();
    co_await std::move(pending);
    co_return Outcome::null();
}

Awaitable<Outcome> ai_ask(const Context& context, ai::Ask input) {
    auto ai = context.ai;
    auto pending = ai->ask(std::move(input));
    std::string answer = co_await std::move(pending);
    SecretString reply;
    json::append_quoted(reply, answer);
    wipe_string(answer); // the provider's answer may quote what the user selected
    co_return Outcome::json(std::move(reply));
}

Awaitable<Outcome> ai_cancel(const Context& context) {
    auto ai = context.ai;
    auto pending = ai->cancel();
    co_await std::move(pending);
    co_return Outcome::null();
}

} // namespace tolvane::app::bodies
