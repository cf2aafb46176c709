#pragma once

// The slot table behind Connections, shared by its managing object and the worker handles of its tasks.

#include "tolvane/app/connections/connections.hpp"
#include "tolvane/common/async/mutex.hpp"
#include "tolvane/common/async/oneshot.hpp"

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane::app {

inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kHostKey = "hostKey";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kClosed = "closed";

// One tab.
struct Slot {
    std::string id;
    std::string host_id; // empty for a quick connection
    std::string label;
    std::string address;
    std::string username;
    std::uint16_t port = 0;
    std::string status{kConnecting};
    std::optional<std::string> error;
    std::optional<Prompt> prompt;
    // Where the user's host-key answer goes; dropping it answers "no" to the waiting provider.
    std::optional<async::OneShot<bool>::Sender> pending;
    async::CancellationToken token; // a child of the manager token; the session's token once connected
    std::shared_ptr<session::Session> session;
    // The forwards opened on the session, by tunnel id; an entry stays until it is closed, even once its
    // listener has stopped by itself.
    std::unordered_map<std::string, NativeTunnel> tunnels;
    std::uint64_t epoch = 0;

    View view() const;
};

// What a teardown must close once the slot table is released: the session first, then the tunnels.
struct Cleanup {
    std::vector<std::shared_ptr<tunnels::LocalTunnel>> tunnels;
    std::shared_ptr<session::Session> session;
};

struct Connections::Shared {
    Shared(Bridge b, Opener o)
        : bridge(std::move(b))
        , opener(std::move(o)) {}

    Bridge bridge;
    Opener opener;
    async::CancellationToken token; // the manager token
    // Never held across a network exchange, a session close or the vault mutex.
    async::AsyncMutex slots_mutex;
    std::list<Slot> slots; // guarded by slots_mutex; in the order the tabs were opened
    // Held for a whole teardown so that teardowns never overlap.
    async::AsyncMutex teardown;

    Slot* find(const async::OwnedGuard& held, std::string_view id);
};

// A handle for spawned tasks and host-key providers: it does not keep the manager alive, so a task that
// outlives the manager finds nothing to record.
class Worker {
public:
    explicit Worker(const std::shared_ptr<Connections::Shared>& shared)
        : shared_(shared) {}
    std::shared_ptr<Connections::Shared> lock() const { return shared_.lock(); }

private:
    std::weak_ptr<Connections::Shared> shared_;
};

// The host-key judgement of one slot against the vault's trust records (trust.cpp).
class NativeTrust final : public session::TrustProvider {
public:
    NativeTrust(Worker connections, std::string slot, std::uint64_t epoch)
        : connections_(std::move(connections))
        , slot_(std::move(slot))
        , epoch_(epoch) {}

    Awaitable<bool> verify(session::ServerKey key) override;

private:
    Worker connections_;
    std::string slot_;
    std::uint64_t epoch_;
};

namespace connections {
// Closes the session, then every tunnel concurrently; the last tunnel failure, if any (tunnels.cpp).
Awaitable<void> close_slot(Cleanup cleanup);

// The user's host-key answer (trust.cpp).
Awaitable<void> decide(std::shared_ptr<Connections::Shared> shared, std::string id, std::string fingerprint,
                       bool allow, bool remember, bool replace);
} // namespace connections

} // namespace tolvane::app
