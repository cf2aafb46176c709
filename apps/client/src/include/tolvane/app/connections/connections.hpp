#pragma once

#include "tolvane/app/commands.hpp"
#include "tolvane/app/vault/bridge.hpp"

#include <cstdint>

namespace tolvane::app {

// The connection manager: the table of live and opening SSH session slots. Until the SSH subsystem lands
// the table stays empty, so the lock and lifecycle steps that reach into it have nothing to do; the
// members are virtual so tests can watch the order in which the vault commands call them.
class Connections {
public:
    explicit Connections(Bridge bridge)
        : bridge_(std::move(bridge)) {}
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    virtual ~Connections() = default;

    // Closes every slot (forwards first, then the session) and waits until all have ended. Never fails.
    virtual Awaitable<void> close_all();

    // Cancels every slot that has no established session and marks it "closed". Never fails.
    virtual void cancel_pending();

    // Stamps every slot whose session is open and not cancelled with `epoch`, so it is served again.
    virtual void resume_after_unlock(std::uint64_t epoch);

protected:
    Bridge bridge_;
};

} // namespace tolvane::app
