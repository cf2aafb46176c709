/*
 * Keeps the idle countdown and runs the lock sequence. A detached watcher calls check_idle about
 * once a second, which locks an open vault once the configured time has passed since the last
 * activity. check_idle, lock and save_preferences take the gate themselves before they reach
 * lock_inner, while unlocked relies on its caller holding it. idle_mutex_ guards the activity
 * time, timeout and preferences, and is not held across a co_await.
 */
#include "tolvane/app/workspace/lifecycle.hpp"

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/common/error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::app {

namespace {

class MonotonicClock final : public IdleClock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
};

// 15 minutes become 900 seconds; no interval stays nullopt, which the deadline tests read as
// never.
std::optional<std::chrono::seconds> timeout_of(const Preferences& preferences) {
    if (!preferences.auto_lock_minutes)
        return std::nullopt;
    return std::chrono::seconds(std::int64_t{*preferences.auto_lock_minutes} * 60);
}

} // namespace

std::shared_ptr<const IdleClock> system_idle_clock() {
    static const auto clock = std::make_shared<const MonotonicClock>();
    return clock;
}

// idle_ reads the member clock_, since the parameter has been moved from by then. This needs
// clock_ to stay declared before idle_.
Lifecycle::Lifecycle(async::Runtime& runtime, Bridge bridge, std::shared_ptr<Connections> connections,
                     Preferences preferences, OnLock on_lock, std::shared_ptr<const IdleClock> clock,
                     std::shared_ptr<agents::Agent> agent)
    : executor_(runtime.executor())
    , bridge_(std::move(bridge))
    , connections_(std::move(connections))
    , agent_(std::move(agent))
    , clock_(std::move(clock))
    , idle_{clock_->now(), timeout_of(preferences), preferences}
    , on_lock_(std::move(on_lock)) {}

std::shared_ptr<Lifecycle> Lifecycle::create(async::Runtime& runtime, Bridge bridge,
                                             std::shared_ptr<Connections> connections,
                                             Preferences preferences, OnLock on_lock,
                                             std::shared_ptr<const IdleClock> clock,
                                             std::shared_ptr<agents::Agent> agent) {
    // The constructor is private, so make_shared cannot be used. A shared_ptr must own the object
    // before shared_from_this is called.
    std::shared_ptr<Lifecycle> lifecycle(new Lifecycle(runtime, std::move(bridge), std::move(connections),
                                                       preferences, std::move(on_lock), std::move(clock),
                                                       std::move(agent)));
    boost::asio::co_spawn(lifecycle->executor_, watch_idle(lifecycle), boost::asio::detached);
    return lifecycle;
}

Awaitable<void> Lifecycle::watch_idle(std::weak_ptr<Lifecycle> weak) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // Set again only after the previous check has finished, so the watcher's own checks do not
        // overlap.
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        // The strong reference lasts for one check and is dropped before the next wait, so the
        // watcher does not keep the object alive.
        auto self = weak.lock();
        if (!self)
            co_return;
        co_await self->check_idle();
    }
}

Preferences Lifecycle::preferences() const {
    std::lock_guard lock(idle_mutex_);
    return idle_.preferences;
}

bool Lifecycle::timed_out() const {
    std::lock_guard lock(idle_mutex_);
    return idle_.timeout && clock_->now() - idle_.last_activity >= *idle_.timeout;
}

// Comparison and stamp happen under one hold of the mutex. The test is repeated here because
// timed_out would lock the same non-recursive mutex again. Activity after the deadline does not
// revive the countdown.
bool Lifecycle::activity() {
    std::lock_guard lock(idle_mutex_);
    auto now = clock_->now();
    if (idle_.timeout && now - idle_.last_activity >= *idle_.timeout)
        return false;
    idle_.last_activity = now;
    return true;
}

Awaitable<void> Lifecycle::check_idle() {
    // Declared before the gate's guard and so destroyed after it: the object outlives the release
    // of its own gate.
    auto self = shared_from_this();
    auto gate = co_await gate_.lock();
    // Tested only once the gate is held, because a command that held it meanwhile may have opened
    // the vault and restarted the countdown.
    if (!timed_out())
        co_return;
    // Locking leaves the activity time as it was, so without this test the whole sequence would
    // run again every second on a locked vault.
    if (!co_await bridge_.is_unlocked())
        co_return;
    co_await lock_inner();
}

Awaitable<void> Lifecycle::lock() {
    auto self = shared_from_this();
    auto gate = co_await gate_.lock();
    co_await lock_inner();
}

// The caller must hold the gate. The vault is locked first, then the agent is cleared, the
// listener told and the sessions handled.
Awaitable<void> Lifecycle::lock_inner() {
    co_await bridge_.lock();
    // Only after the vault mutex is released: a job's completion may hold the agent's change lock while
    // it waits for the vault mutex, and clear_on_lock waits for that lock.
    if (agent_) {
        try {
            co_await agent_->clear_on_lock();
        } catch (...) {
        }
    }
    // The sequence never fails: an event that cannot be delivered must not keep the sessions from their step.
    if (on_lock_) {
        try {
            on_lock_();
        } catch (...) {
        }
    }
    if (preferences().disconnect_on_lock)
        co_await connections_->close_all();
    else
        co_await connections_->cancel_pending();
}

Awaitable<void> Lifecycle::unlocked() {
    {
        // The guard is held while sessions are bound to the epoch, and dropped before idle_mutex_
        // is taken.
        auto held = co_await bridge_.guard();
        if (held.is_open())
            co_await connections_->resume_after_unlock(bridge_.lock_epoch());
    }
    std::lock_guard lock(idle_mutex_);
    // After a long locked spell the old time would still be past the deadline, and the next check
    // would lock the vault again.
    idle_.last_activity = clock_->now();
}

void Lifecycle::resume() {
    // The lambda is passed uncalled, so co_spawn keeps it, and the `self` it captured, until the
    // coroutine ends.
    boost::asio::co_spawn(
        executor_, [self = shared_from_this()]() -> Awaitable<void> { co_await self->check_idle(); },
        boost::asio::detached);
}

Awaitable<void> Lifecycle::save_preferences(Preferences preferences) {
    auto self = shared_from_this();
    auto gate = co_await gate_.lock();
    // Checked first, so a late change of settings cannot extend a countdown that has already run
    // out.
    if (timed_out()) {
        co_await lock_inner();
        throw Error("Workspace locked due to inactivity; unlock before changing settings");
    }
    if (!co_await bridge_.is_unlocked())
        throw Error("Vault is locked");
    auto path = bridge_.vault_path().parent_path() / "preferences.json";
    auto job = [preferences, path] {
        preferences.save(path);
    };
    co_await async::run_blocking(bridge_.blocking_pool(), std::move(job));
    // Reached only when the file was written: a failed save throws above and leaves the old
    // preferences and countdown in force.
    std::lock_guard lock(idle_mutex_);
    idle_.timeout = timeout_of(preferences);
    idle_.preferences = preferences;
    idle_.last_activity = clock_->now();
}

} // namespace tolvane::app
