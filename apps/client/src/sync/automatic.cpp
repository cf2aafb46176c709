#include "tolvane/app/sync/automatic.hpp"

#include "tolvane/app/vault/unlocked.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/sync_client/rotation.hpp"
#include "tolvane/sync_client/transport.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>

namespace tolvane::app::sync {

using sync_client::Schedule;
using sync_client::state::State;

namespace {

using Duration = Schedule::Duration;
using Elapsed = std::function<Duration()>;

// What the check saw when it let a run start.
struct Seen {
    std::uint64_t marker;
    std::uint64_t revision;
};

// A run's result, or why it failed.
struct Outcome {
    std::optional<OperationResult> result;
    std::exception_ptr failure;
};

bool focused(const Bridge& bridge) {
    return bridge.window_focused().load(std::memory_order_acquire);
}

// Sync never set up, or a text that does not decode, counts as not allowed.
bool eligible(const Unlocked& vault) {
    try {
        return State::decode(vault.data().sync_state.view()).automatic_ready();
    } catch (const Error&) {
        return false;
    }
}

// One look at the vault, never waiting for its mutex: a busy vault leaves the schedule as it is, anything
// that rules a run out pushes the next one at least 2 s ahead.
std::optional<Seen> check(const Bridge& bridge, Schedule& schedule, const Elapsed& elapsed) {
    if (!focused(bridge)) {
        schedule.suspend(elapsed());
        return std::nullopt;
    }
    auto held = bridge.try_guard();
    if (!held)
        return std::nullopt;
    if (!held->is_open() || !eligible(held->open())) {
        held->release();
        schedule.suspend(elapsed());
        return std::nullopt;
    }
    const Seen seen{marker(bridge), held->open().revision()};
    held->release();
    if (!schedule.ready(elapsed(), seen.marker, seen.revision))
        return std::nullopt;
    return seen;
}

// The run, abandoned where it stands as soon as the window loses focus.
Awaitable<Outcome> run_once(Bridge bridge, const AutomaticOptions& options) {
    Outcome outcome;
    try {
        auto racing = async::detail::first_of(options.run(bridge), hidden(bridge, options.focus_poll));
        outcome.result = co_await std::move(racing);
        if (!outcome.result)
            outcome.failure = std::make_exception_ptr(Error(std::string(kAutomaticSuspended)));
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

// The service refused the session or the device: retrying cannot help until the user acts.
bool refused_by_service(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        const auto http = sync_client::transport::HttpFailure::find(e);
        return http && (http->status() == 401 || http->status() == 403);
    } catch (...) {
        return false;
    }
}

// Another device removed this one: syncing cannot work again, and the run kept the stage that says so.
bool removed_from_sync(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        const auto& chain = e.chain();
        return std::find(chain.begin(), chain.end(), sync_client::rotation::kExcludedSentence) != chain.end();
    } catch (...) {
        return false;
    }
}

void write_stage(Unlocked& vault, std::string_view stage) {
    try {
        State state = State::decode(vault.data().sync_state.view());
        state.stage = stage;
        vault::records::VaultData next = vault.data().clone();
        // The encoded text moves into the document; the moved-from buffer wipes itself.
        next.sync_state = state.encode();
        vault.save(std::move(next));
    } catch (const Error&) {
        // The stage stays as the run left it.
    }
}

// After a failed run: the stage sentence, but only while the window has focus and nobody acted on sync
// or locked the vault since the check (a user's own outcome must not be overwritten); then the revision
// to record, read after that save so that it does not re-arm the debounce.
Awaitable<std::uint64_t> settle_failure(Bridge bridge, Seen seen, std::string_view stage) {
    const bool write = focused(bridge) && marker(bridge) == seen.marker;
    auto job = [bridge, seen, stage, write](Unlocked& vault) {
        if (write && marker(bridge) == seen.marker)
            write_stage(vault, stage);
        return vault.revision();
    };
    std::optional<std::uint64_t> revision;
    try {
        auto settling = bridge.with_open_vault(std::move(job));
        revision = co_await std::move(settling);
    } catch (const Error&) {
        // "Vault is locked": the vault was locked after the check.
    }
    co_return revision.value_or(seen.revision);
}

// The loop's state between passes.
struct Loop {
    Bridge bridge;
    SyncNotifier notify;
    AutomaticOptions options;
    async::CancellationToken token;
    Elapsed elapsed;
    Schedule schedule;
};

Awaitable<void> pass(Loop& loop) {
    const auto seen = check(loop.bridge, loop.schedule, loop.elapsed);
    if (!seen)
        co_return;
    auto running = run_once(loop.bridge, loop.options);
    Outcome outcome = co_await std::move(running);
    if (loop.token.is_cancelled())
        co_return; // the loop is ending: nothing more is done
    const bool ok = outcome.result.has_value();
    const bool removed = !ok && removed_from_sync(outcome.failure);
    const bool stop = !ok && (removed || refused_by_service(outcome.failure));
    std::uint64_t revision = 0;
    if (ok) {
        revision = outcome.result->snapshot.revision;
    } else {
        const std::string_view stage = removed ? std::string_view(sync_client::rotation::kRemovedStage)
                                       : stop  ? kAutomaticStopped
                                               : kAutomaticInterrupted;
        auto settling = settle_failure(loop.bridge, *seen, stage);
        revision = co_await std::move(settling);
    }
    loop.schedule.finish(loop.elapsed(), seen->marker, revision, ok, stop);
    loop.notify();
}

Awaitable<void> run_loop(std::shared_ptr<Loop> loop) {
    const Duration start = loop->options.clock();
    loop->elapsed = [clock = loop->options.clock, start] {
        return clock() - start;
    };
    for (;;) {
        co_await async::sleep_for(loop->options.tick);
        try {
            auto passing = pass(*loop);
            co_await std::move(passing);
        } catch (...) {
            if (loop->token.is_cancelled())
                throw;
            // Failures never end the loop; the next pass looks again.
        }
    }
}

Duration steady_now() {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

} // namespace

std::uint64_t marker(const Bridge& bridge) {
    return bridge.lock_epoch() + bridge.sync_marker().load(std::memory_order_acquire);
}

Awaitable<void> hidden(Bridge bridge, std::chrono::steady_clock::duration poll) {
    while (focused(bridge))
        co_await async::sleep_for(poll);
}

Awaitable<OperationResult> automatic_run(Bridge bridge) {
    Action action;
    action.kind = Action::Kind::Sync;
    // Not a user action: the sync marker stays as it is.
    auto running = operation(bridge, std::move(action), true);
    co_return co_await std::move(running);
}

std::unique_ptr<Automatic> Automatic::start(async::Runtime::executor_type executor, Bridge bridge,
                                            SyncNotifier notifier, AutomaticOptions options) {
    if (!options.clock)
        options.clock = steady_now;
    if (!options.run)
        options.run = automatic_run;
    SyncNotifier notify = [notifier = std::move(notifier)] {
        try {
            if (notifier)
                notifier();
        } catch (...) {
            // Nobody to tell; the interface reads the status on its own.
        }
    };
    auto loop =
        std::make_shared<Loop>(Loop{std::move(bridge), std::move(notify), std::move(options), {}, {}, {}});
    const async::CancellationToken token = loop->token;
    // The two-argument race: g++ 12 traps in the throwing void form of until_cancelled.
    auto body = async::until_cancelled(token, run_loop(std::move(loop)));
    boost::asio::co_spawn(executor, std::move(body), [](std::exception_ptr, bool) {});
    return std::unique_ptr<Automatic>(new Automatic(std::move(token)));
}

} // namespace tolvane::app::sync
