/*
 * Each body takes the assistant from the context, starts one call on it and awaits the result;
 * errors pass through unchanged to the caller.
 */
#include "bodies.hpp"
#include "tolvane/app/ai/ai.hpp"

namespace tolvane::app::bodies {

Awaitable<ai::Settings> ai_settings(const Context& context) {
    auto ai = context.ai;
    auto pending = ai->settings();
    co_return co_await std::move(pending);
}

Awaitable<ai::Settings> ai_configure(const Context& context, ai::ConfigInput config) {
    auto ai = context.ai;
    // The context is only a reference, so the activation flag is read from it before the co_await
    // and passed on by value.
    auto pending = ai->configure(std::move(config), context.user_activation);
    co_return co_await std::move(pending);
}

Awaitable<void> ai_clear(const Context& context) {
    auto ai = context.ai;
    auto pending = ai->clear();
    co_await std::move(pending);
}

Awaitable<SecretString> ai_ask(const Context& context, ai::Ask input) {
    auto ai = context.ai;
    auto pending = ai->ask(std::move(input));
    std::string answer = co_await std::move(pending);
    // The copy must be made before the wipe below, which destroys the plain string's text.
    SecretString reply{std::string_view(answer)};
    wipe_string(answer); // the provider's answer may quote what the user selected
    co_return reply;
}

Awaitable<void> ai_cancel(const Context& context) {
    auto ai = context.ai;
    auto pending = ai->cancel();
    co_await std::move(pending);
}

} // namespace tolvane::app::bodies
