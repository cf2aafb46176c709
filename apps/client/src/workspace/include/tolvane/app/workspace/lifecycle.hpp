#pragma once

#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/workspace/preferences.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvane::app {

class Connections;
namespace agents {
class Agent;
}

// The idle clock: monotonic, not advancing while the machine sleeps. Injectable so tests can step it.
class IdleClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~IdleClock() = default;
    virtual time_point now() const = 0;
};

// CLOCK_MONOTONIC, the clock of the idle watcher's one-second waits as well.
std::shared_ptr<const IdleClock> system_idle_clock();

// Locks the vault on request, after the configured idle time and before an update installs, bringing the
// sessions along; serialises every lock with the vault lifecycle commands through its gate; keeps the
// preferences in force and the time of the last user activity.
class Lifecycle : public std::enable_shared_from_this<Lifecycle> {
public:
    using OnLock = std::function<void()>;

    // Stamps the last activity with now and starts the idle watcher on `runtime` (first check one second
    // after start; it holds only a weak reference and ends when the Lifecycle is gone).
    static std::shared_ptr<Lifecycle> create(async::Runtime& runtime, Bridge bridge,
                                             std::shared_ptr<Connections> connections,
                                             Preferences preferences, OnLock on_lock,
                                             std::shared_ptr<const IdleClock> clock = system_idle_clock(),
                                             std::shared_ptr<agents::Agent> agent = nullptr);

    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;

    // The one-permit gate, always taken before the vault mutex. Held around a whole vault lifecycle
    // command; `unlocked` is called before it is released when a vault was opened.
    async::AsyncMutex& gate() noexcept { return gate_; }

    Preferences preferences() const;

    // User activity: refreshes the last activity and returns true, unless the deadline has passed already
    // (then false, and the caller runs an idle check).
    bool activity();

    // Locks when the idle deadline has passed and a vault is open.
    Awaitable<void> check_idle();

    // Takes the gate and runs the lock sequence. Never fails.
    Awaitable<void> lock();

    // After a vault opened (the caller holds the gate): re-binds the surviving sessions to the current
    // epoch and counts the moment as user activity.
    Awaitable<void> unlocked();

    // One idle check in a task of its own that keeps the Lifecycle alive (window focus gained).
    void resume();

    // Locks instead when the deadline has passed; refuses while locked; writes the file, then puts the
    // new preferences in force and restarts the idle countdown.
    Awaitable<void> save_preferences(Preferences preferences);

    const Bridge& bridge() const noexcept { return bridge_; }

private:
    struct IdleState {
        IdleClock::time_point last_activity;
        std::optional<std::chrono::seconds> timeout;
        Preferences preferences;
    };

    Lifecycle(async::Runtime& runtime, Bridge bridge, std::shared_ptr<Connections> connections,
              Preferences preferences, OnLock on_lock, std::shared_ptr<const IdleClock> clock,
              std::shared_ptr<agents::Agent> agent);

    static Awaitable<void> watch_idle(std::weak_ptr<Lifecycle> weak);
    bool timed_out() const;
    Awaitable<void> lock_inner();

    async::Runtime::executor_type executor_;
    Bridge bridge_;
    std::shared_ptr<Connections> connections_;
    std::shared_ptr<agents::Agent> agent_;
    std::shared_ptr<const IdleClock> clock_;
    mutable std::mutex idle_mutex_;
    IdleState idle_;
    async::AsyncMutex gate_;
    OnLock on_lock_;
};

} // namespace tolvane::app
