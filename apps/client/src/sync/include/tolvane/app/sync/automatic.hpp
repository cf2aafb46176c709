#pragma once

#include "tolvane/app/sync/sync.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/runtime.hpp"
#include "tolvane/sync_client/schedule.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// Automatic sync: while the window has focus and the user switched it on, one background task runs the
// vault's sync operation by itself, when the schedule says so, and tells the interface after every run.
namespace tolvane::app::sync {

inline constexpr std::string_view kAutomaticSuspended = "Automatic sync suspended";
inline constexpr std::string_view kAutomaticStopped =
    "Automatic sync stopped; sign in again or check device access";
inline constexpr std::string_view kAutomaticInterrupted = "Automatic sync interrupted; retrying with backoff";

// Emits the payload-free interface event "sync-updated"; must not throw.
using SyncNotifier = std::function<void()>;

// One automatic run: the vault's sync operation with the "sync" action in automatic mode.
using AutomaticRun = std::function<Awaitable<OperationResult>(Bridge)>;
Awaitable<OperationResult> automatic_run(Bridge bridge);

struct AutomaticOptions {
    // The pause between two passes of the loop.
    std::chrono::steady_clock::duration tick = std::chrono::seconds(1);
    // How often a run looks at the window focus.
    std::chrono::steady_clock::duration focus_poll = std::chrono::milliseconds(100);
    // The monotonic reading the schedule's times are taken from; the steady clock when empty. Tests run a
    // faster clock so that the schedule's seconds pass in a fraction of the time.
    std::function<sync_client::Schedule::Duration()> clock;
    // What a run does; automatic_run when empty.
    AutomaticRun run;
};

// The sum of the lock epoch and the count of user sync actions: it moves whenever the user acted on sync
// or the vault was locked.
std::uint64_t marker(const Bridge& bridge);

// Completes as soon as the window has no focus: looks at once, then every `poll`.
Awaitable<void> hidden(Bridge bridge, std::chrono::steady_clock::duration poll);

// The running loop. Dropping it ends the loop.
class Automatic {
public:
    // Spawns the loop on `executor`; it lives until the returned object goes.
    static std::unique_ptr<Automatic> start(async::Runtime::executor_type executor, Bridge bridge,
                                            SyncNotifier notifier, AutomaticOptions options = {});

    Automatic(const Automatic&) = delete;
    Automatic& operator=(const Automatic&) = delete;
    ~Automatic() { token_.cancel(); }

private:
    explicit Automatic(async::CancellationToken token)
        : token_(std::move(token)) {}

    async::CancellationToken token_;
};

} // namespace tolvane::app::sync
