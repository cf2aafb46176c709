/*
 * Starts the parts of the application, runs named commands against them and shuts them down again.
 * Setup builds each part from the ones before it and gathers them in one shared context, with
 * automatic sync started last. A call enters through dispatch, dispatch_page or call, is looked up
 * in the command table by route, and is then carried out by run, on the calling thread or as a
 * coroutine on the run time. Errors thrown by a command body become error outcomes for the
 * responder. The destructor stops sync, closes the connections within a time limit and then stops
 * the run time.
 */
#include "tolvane/app/application.hpp"

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/ai/ai.hpp"
#include "tolvane/app/command_table.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/connections/terminal.hpp"
#include "tolvane/app/mcp/call_tool.hpp"
#include "tolvane/app/mcp/endpoint.hpp"
#include "tolvane/app/workspace/updates.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/vault/storage_files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <pwd.h>
#include <unistd.h>

namespace tolvane::app {

namespace {

// An unset or empty HOME falls back to the account's entry in the user database. If that fails
// too, the path is empty, default_data_directory becomes relative, and setup refuses it.
std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return {};
}

void check_state(const Command& row, const Context& context) {
    for (State s : row.state)
        if (!context.has(s))
            throw Error(format("state `{}` is not available to command `{}`", state_name(s), row.name));
}

void respond_safely(const Responder& respond, Outcome outcome) noexcept {
    try {
        respond(std::move(outcome));
    } catch (...) {
        // The caller has gone; nobody is left to tell.
    }
}

// `context` is the call's own copy, alive in this frame for as long as the body runs.
Awaitable<void> run_task(const Command* row, Context context, json::Value args, Responder respond) {
    // Filled either by the body's result or by the handler, so the single reply below has a value
    // in both cases.
    std::optional<Outcome> outcome;
    try {
        check_state(*row, context);
        // The arguments stay in this frame until the body has finished; wiping them any earlier
        // would take them from a body that is still running.
        auto running = row->run_async(context, args);
        outcome.emplace(co_await std::move(running));
    } catch (...) {
        outcome.emplace(Outcome::error(commands::error(std::current_exception())));
    }
    json::wipe(args);
    respond_safely(respond, std::move(*outcome));
}

// Terminal events as the command's JSON, for every caller but the page's bridge.
Outcome as_json(Outcome outcome) {
    if (outcome.kind() != Outcome::Kind::Terminal)
        return outcome;
    return Outcome::json(SecretString(terminal::to_json(outcome.events().events)));
}

} // namespace

// An empty XDG_DATA_HOME counts as unset. With HOME as /home/user the result is
// /home/user/.local/share followed by the application's identifier.
std::filesystem::path default_data_directory() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        base = xdg;
    else
        base = home_directory() / ".local" / "share";
    return base / kApplicationId;
}

std::unique_ptr<Application> Application::setup(ApplicationOptions options) {
    if (!options.app)
        throw Error("The application handle is missing");
    // Owned from the start, so a throw in a later step runs the destructor, which copes with a run
    // time and connections that do not exist yet.
    std::unique_ptr<Application> application(new Application());
    application->app_ = options.app;

    auto directory = options.data_directory ? *options.data_directory : default_data_directory();
    if (!directory.is_absolute())
        throw Error("Vault directory must be absolute");
    // Before anything reads or writes there: a folder another account can change is not used.
    vault::storage::files::check_directory(directory);
    application->data_directory_ = directory;

    application->runtime_ = std::make_unique<async::Runtime>(options.threads, options.blocking_threads);
    application->bridge_.emplace(directory / "user-vault.json", *application->runtime_);
    auto& bridge = *application->bridge_;

    auto connections =
        options.make_connections ? options.make_connections(bridge) : std::make_shared<Connections>(bridge);
    // Hands the agent a way to serve MCP as a function, so this is the place where the two are
    // joined.
    auto serve_access = [](boost::asio::ip::tcp::acceptor listener, std::shared_ptr<agents::Agent> agent,
                           SecretString token, std::uint64_t epoch, async::CancellationToken cancel) {
        mcp::serve(std::move(listener), mcp::agent_backend(std::move(agent)), std::move(token), epoch,
                   std::move(cancel));
    };
    auto agent = agents::Agent::create(bridge, connections, application->runtime_->executor(), serve_access);
    auto preferences = Preferences::load(directory / "preferences.json");
    // The callbacks below hold the handle weakly: they do not keep it alive, and an event that
    // comes after its end is dropped.
    std::weak_ptr<AppHandle> app = options.app;
    auto on_lock = [app] {
        if (auto handle = app.lock())
            handle->emit("vault-locked");
    };
    auto clock = options.idle_clock ? options.idle_clock : system_idle_clock();
    auto lifecycle = Lifecycle::create(*application->runtime_, bridge, connections, preferences,
                                       std::move(on_lock), std::move(clock), agent);

    // The bridge and the application handle are plain pointers to what this object holds, whereas
    // the connections, lifecycle and agent are moved in, so the locals must not be used after
    // this.
    application->context_.bridge = &bridge;
    application->context_.connections = std::move(connections);
    application->context_.lifecycle = std::move(lifecycle);
    application->context_.app = application->app_.get();
    application->context_.updates = std::make_shared<Updates>();
    application->context_.ai = std::make_shared<Ai>(bridge);
    application->context_.agent = std::move(agent);

    auto on_sync = [app] {
        if (auto handle = app.lock())
            handle->emit("sync-updated");
    };
    // Started last, when the run time and the bridge it works with are ready.
    application->automatic_ = sync::Automatic::start(application->runtime_->executor(), bridge,
                                                     std::move(on_sync), std::move(options.automatic));
    return application;
}

Application::~Application() {
    // Sync uses the bridge and the run time's executor, so it ends before either of them.
    automatic_.reset();
    close_connections();
    if (runtime_)
        runtime_->stop();
}

void Application::close_connections() noexcept {
    if (!runtime_ || !context_.connections)
        return;
    try {
        // The future comes from a promise, so dropping it after the wait below runs out does not
        // block.
        auto closed = boost::asio::co_spawn(runtime_->executor(), context_.connections->close_all(),
                                            boost::asio::use_future);
        // Tabs and tunnels end as a lock ends them, so their tasks finish and free what they hold; a server
        // that does not answer must not hold up the exit, and stopping the run time ends what is left.
        closed.wait_for(kCloseAtExit);
    } catch (...) {
    }
}

// Callers here count as activated by the user, and terminal events reach them as JSON;
// dispatch_page passes on the real activation and leaves the outcome as it is.
void Application::dispatch(std::string_view name, json::Value args, Responder respond) {
    route(name, std::move(args), true,
          [respond = std::move(respond)](Outcome outcome) { respond(as_json(std::move(outcome))); });
}

void Application::dispatch_page(std::string_view name, json::Value args, bool user_activation,
                                Responder respond) {
    route(name, std::move(args), user_activation, std::move(respond));
}

void Application::route(std::string_view name, json::Value args, bool user_activation, Responder respond) {
    const Command* row = find_command(name);
    if (row == nullptr) {
        json::wipe(args);
        respond_safely(respond, Outcome::error(commands::not_found(name)));
        return;
    }
    run(*row, std::move(args), user_activation, std::move(respond));
}

void Application::run(const Command& row, json::Value args, bool user_activation, Responder respond) {
    // A copy for each call, so the activation flag of one call cannot show up in another.
    Context call = context_;
    call.user_activation = user_activation;
    if (row.call == Call::Async) {
        // The coroutine keeps the address of the row after this function returns, which holds
        // because the rows live in the static command table.
        boost::asio::co_spawn(runtime_->executor(),
                              run_task(&row, std::move(call), std::move(args), std::move(respond)),
                              boost::asio::detached);
        return;
    }
    std::optional<Outcome> outcome;
    try {
        check_state(row, call);
        outcome.emplace(row.run_sync(call, args));
    } catch (...) {
        outcome.emplace(Outcome::error(commands::error(std::current_exception())));
    }
    json::wipe(args);
    respond_safely(respond, std::move(*outcome));
}

void Application::window_focus_changed(bool focused) {
    bridge_->window_focused().store(focused);
    if (focused)
        context_.lifecycle->resume();
}

// Blocks until the reply is there. Called on a thread of the run time, it would hold that thread
// while an asynchronous command may be waiting for it.
Outcome Application::call(std::string_view name, json::Value args) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    dispatch(name, std::move(args), [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    return future.get();
}

} // namespace tolvane::app
