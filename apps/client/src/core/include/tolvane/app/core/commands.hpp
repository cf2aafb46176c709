#pragma once

#include "tolvane/app/core/arguments.hpp"
#include "tolvane/app/core/outcome.hpp"
#include "tolvane/common/async/awaitable.hpp"
#include "tolvane/common/json_fields.hpp"

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tolvane::app {

class AppHandle;
class Ai;
class Bridge;
class Connections;
class Lifecycle;
class Updates;
namespace agents {
class Agent;
}

// The long-lived objects a command body receives; registered once by Application::setup.
enum class State : unsigned {
    Bridge = 1u << 0,
    Connections = 1u << 1,
    Lifecycle = 1u << 2,
    App = 1u << 3,
    Agent = 1u << 4,
    Ai = 1u << 5,
};

struct Context {
    Bridge* bridge = nullptr;
    std::shared_ptr<Connections> connections;
    std::shared_ptr<Lifecycle> lifecycle;
    AppHandle* app = nullptr;
    // The pending update between its three commands; always present.
    std::shared_ptr<Updates> updates;
    // Agent access, jobs and the user's command runs.
    std::shared_ptr<agents::Agent> agent;
    // The AI assistant's settings commands and its one running request.
    std::shared_ptr<Ai> ai;
    // Of one call: whether the user's click or key press in the page led to it. The page's bridge tells it
    // with each message, read from the web view where no page script can set it; every other caller (the
    // command runner, the tests) stands for the user. A page script on its own can then read and type, but
    // not approve an agent's request or send the user's data to an address of its choosing.
    bool user_activation = true;

    bool has(State state) const noexcept;
};

std::string_view state_name(State state) noexcept;

enum class Call { Sync, Async };

// A type as the page knows it (TypeScript) and the page's declarations of the records it carries, both from
// a C++ type: a record with a field list, a list or an optional value of one, a tuple of them, a text, a
// number, null or bytes. A type without a field list cannot be named.
struct PageType {
    std::string (*page_type)();
    void (*declare)(json::PageDeclarations& out);
};

struct ArgumentInfo {
    std::string_view key;
    bool optional;
    // The type the page writes for it, from the type the argument is read as (commands::argument_type).
    PageType type;
};

// The reply of a command that answers with raw bytes, not JSON (file_download).
struct RawBytes {
    std::vector<unsigned char> data;
};

// How a command crosses the desktop shell's bridge to the page. Every other caller (the command runner,
// agents, tests) uses the command's JSON; terminal bytes, most of what the page and the core exchange,
// travel there in a compact form of the shell's own.
enum class PageForm {
    json,
    terminal_input,  // the page sends the "bytes" argument as Base64 text (read by arguments::PageBytes)
    terminal_output, // the shell writes the reply from the events, their bytes as one Base64 text
};

// One row of the command table. The runners read the arguments (failing with the "invalid args" sentence)
// and then run the body; an asynchronous runner hands back the body's awaitable.
struct Command {
    std::string_view name;
    Call call;
    std::vector<State> state;
    std::vector<ArgumentInfo> arguments;
    // From the C++ type the body returns (commands::Reply): the reply is written from the same type, so the
    // page's typed command list and the reply always agree.
    PageType reply;
    std::function<Outcome(const Context&, const json::Value&)> run_sync;
    std::function<Awaitable<Outcome>(const Context&, const json::Value&)> run_async;
    PageForm page_form = PageForm::json;
};

namespace commands {

// The reply text of a failure: an Error's outermost sentence only; any other exception becomes a fixed
// sentence, so library text never reaches the page.
std::string error(const std::exception& failure);
std::string error(std::exception_ptr failure);

inline constexpr std::string_view kUnexpectedFailure = "Unexpected internal failure";

// "Command NAME not found", the refusal of a name that is not in the table.
std::string not_found(std::string_view name);

template <class... Specs> std::tuple<Specs...> args(Specs... specs) {
    return {specs...};
}

// The reply types' page names beyond the field lists': raw bytes reach the page as a typed array.
struct ReplyTypes : json::Plain {
    static constexpr std::string_view page_type(std::type_identity<RawBytes>) { return "Uint8Array"; }
};

template <class T> PageType returns() {
    return PageType{&json::page_type<ReplyTypes, T>, &json::declare_reached<ReplyTypes, T>};
}

// The argument types' page names beyond the field lists'.
struct ArgumentTypes : json::Plain {
    static constexpr std::string_view page_type(std::type_identity<json::Value>) { return "unknown"; }
    static constexpr std::string_view page_type(std::type_identity<std::vector<unsigned char>>) {
        return "Uint8Array";
    }
    static constexpr std::string_view page_type(std::type_identity<arguments::PageBytes>) {
        return "Uint8Array";
    }
};

// The page's type of an argument read as T (arguments::Reader<T>).
template <class T> PageType argument_type() {
    return PageType{&json::page_type<ArgumentTypes, T>, &json::declare_reached<ArgumentTypes, T>};
}

// How a body's reply of type T becomes the call's outcome, and the type the page reads it as (`Page`). By
// default the reply is JSON, written from its field lists; a reply of another form specialises this beside
// its type (the terminal's events).
template <class T> struct Reply {
    using Page = T;
    static Outcome outcome(const T& value) {
        return Outcome::json(json::record_text<ReplyTypes, SecretString>(value));
    }
};
template <> struct Reply<void> { using Page = std::nullptr_t; };
template <> struct Reply<RawBytes> {
    using Page = RawBytes;
    static Outcome outcome(RawBytes bytes) { return Outcome::bytes(std::move(bytes.data)); }
};

template <class T> struct Awaited;
template <class T> struct Awaited<Awaitable<T>> { using type = T; };

// What a body returns when called with the arguments of `Specs`.
template <class Body, class... Specs>
using BodyResult = std::invoke_result_t<const Body&, const Context&, typename Specs::value_type&&...>;

template <class R> Outcome outcome_of(R value) {
    return Reply<R>::outcome(std::move(value));
}

template <class R> Awaitable<Outcome> outcome_when_done(Awaitable<R> running) {
    if constexpr (std::is_void_v<R>) {
        co_await std::move(running);
        co_return Outcome::null();
    } else {
        R value = co_await std::move(running);
        co_return outcome_of(std::move(value));
    }
}

template <class... Specs> std::vector<ArgumentInfo> describe(const std::tuple<Specs...>& specs) {
    return std::apply(
        [](const Specs&... s) {
            return std::vector<ArgumentInfo>{
                {s.key, Specs::optional, argument_type<typename Specs::read_type>()}...};
        },
        specs);
}

// A command answered inside the dispatch, on the calling (main) thread. `body` is R(const Context&, Args...)
// for the value types of `specs`: R is its reply (void for null), written and named to the page as
// commands::Reply<R> says.
template <class... Specs, class Body>
Command sync(std::string_view name, std::initializer_list<State> state, std::tuple<Specs...> specs,
             Body body) {
    using R = BodyResult<Body, Specs...>;
    Command row{name, Call::Sync, state,         describe(specs), returns<typename Reply<R>::Page>(),
                {},   {},         PageForm::json};
    row.run_sync = [name, specs, body](const Context& context, const json::Value& args) {
        auto values = arguments::read_all(specs, args, name);
        auto run = [&](auto&... v) {
            return body(context, std::move(v)...);
        };
        if constexpr (std::is_void_v<R>) {
            std::apply(run, values);
            return Outcome::null();
        } else {
            return outcome_of<R>(std::apply(run, values));
        }
    };
    return row;
}

// A command run as its own task on the run time. `body` is Awaitable<R>(const Context&, Args...), a
// coroutine taking its arguments by value; R as for sync.
template <class... Specs, class Body>
Command async(std::string_view name, std::initializer_list<State> state, std::tuple<Specs...> specs,
              Body body) {
    using R = typename Awaited<BodyResult<Body, Specs...>>::type;
    Command row{name, Call::Async, state,         describe(specs), returns<typename Reply<R>::Page>(),
                {},   {},          PageForm::json};
    row.run_async = [name, specs, body](const Context& context, const json::Value& args) {
        auto values = arguments::read_all(specs, args, name);
        return outcome_when_done<R>(
            std::apply([&](auto&... v) { return body(context, std::move(v)...); }, values));
    };
    return row;
}

// `row` with its bytes carried across the page's bridge in `form`.
inline Command on_page_as(PageForm form, Command row) {
    row.page_form = form;
    return row;
}

} // namespace commands

} // namespace tolvane::app
