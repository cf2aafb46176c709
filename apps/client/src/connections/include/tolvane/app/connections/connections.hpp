#pragma once

#include "tolvane/app/connections/tunnels.hpp"
#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvane::app {

namespace session = connection_core::session;

// The open limit of the slot table: every slot counts, whatever its status, until it is closed.
inline constexpr std::size_t kMaxSlots = 16;
inline constexpr std::size_t kMaxCredentialSecretBytes = 65'536;
inline constexpr std::size_t kMaxCredentialPassphraseBytes = 1'024;

// Refused without the user's click or key press in the page (Context::user_activation): a page script
// alone may not send a saved password or key to a server it names, nor trust a server's key for the user.
inline constexpr std::string_view kSavedIdentityNeedsUser =
    "Connecting with a saved identity needs a click or key press in the app";
inline constexpr std::string_view kTrustNeedsUser =
    "Trusting a server's host key needs a click or key press in the app";

// A host-key question waiting for the user.
struct Prompt {
    std::string algorithm;
    std::string fingerprint;
    // "ALGORITHM FINGERPRINT" of every key already trusted for the same address and port, in vault order.
    std::vector<std::string> previous;
};

// The interface's row of one slot.
struct View {
    std::string id;
    std::string host_id;
    std::string label;
    std::string address;
    std::string username;
    std::uint16_t port = 0;
    std::string status; // "connecting", "hostKey", "connected", "failed" or "closed"
    std::optional<std::string> error;
    std::optional<Prompt> prompt;
};

// Always every key, nulls where unset.
void write(json::Writer& out, const View& view);
std::string to_json(const std::vector<View>& views);
json::PageRecord page_record(std::type_identity<View>);

// The credential of one opening, from a stored identity or one typed for the session. "Invalid credential
// size" (checked first, for both kinds) or "Unsupported identity type". An empty passphrase means none.
session::Authentication authentication(std::string_view kind, std::string_view secret,
                                       std::string_view passphrase);

// What a quick connection names: a target typed in by the user, never saved.
struct QuickTarget {
    std::string address;
    std::uint16_t port = 0;
    std::string username;

    // An object {"address","port","username"} or the array of its three values in that order.
    static QuickTarget read(const json::Value& value);
};
json::PageRecord page_record(std::type_identity<QuickTarget>);

// Opens one session for a slot; the session library's opening unless a test puts its own in.
using Opener = std::function<Awaitable<std::shared_ptr<session::Session>>(
    session::Request, session::Authentication, std::shared_ptr<session::TrustProvider>,
    async::CancellationToken)>;

// The connection manager: the table of terminal tabs (slots), each holding one SSH session that is being
// opened, waits for a host-key answer, is open, has failed or was cut off by a lock. Everything else
// reaches a session only through it.
//
// The object is the managing handle (share it through shared_ptr); releasing the last one cancels every
// slot and with it every opening and session. The tasks it spawns and the host-key providers of its slots
// hold worker handles, which never keep the manager alive.
class Connections {
public:
    explicit Connections(Bridge bridge, Opener opener = {});
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
    virtual ~Connections();

    // A tab to a saved host; the credential, when given, is used instead of the host's identity.
    Awaitable<std::string> start(std::string host_id, std::optional<Credential> credential);
    // With a pin (vault revision, lock epoch) the start succeeds only while both are unchanged.
    Awaitable<std::string> start_at_revision(std::string host_id, std::optional<Credential> credential,
                                             std::optional<std::pair<std::uint64_t, std::uint64_t>> pin);
    // A tab to a typed-in target with a saved identity or a session-only credential (exactly one).
    Awaitable<std::string> start_quick(QuickTarget target, std::optional<std::string> identity_id,
                                       std::optional<Credential> credential);
    // Inserts the slot and spawns its opening; `epoch` was read while the caller held the vault mutex.
    Awaitable<std::string> start_prepared(std::string label, std::string host_id, session::Request request,
                                          session::Authentication authentication, std::uint64_t epoch);

    // The live session of a slot: "Session not found", "Vault was locked", "Session is not connected".
    Awaitable<std::shared_ptr<session::Session>> get(std::string id);

    // One row per slot, in the order the tabs were opened.
    Awaitable<std::vector<View>> views();

    // The user's answer to a host-key question ("session_decide").
    Awaitable<void> decide(std::string id, std::string fingerprint, bool allow, bool remember, bool replace);

    // Tears one slot down: its session, then removes it. An unknown id is not an error.
    Awaitable<void> close(std::string id);

    // Closes every slot concurrently and waits until all have ended. Never fails.
    virtual Awaitable<void> close_all();

    // At lock time: cancels every slot that has no session and marks it "closed". Never fails.
    virtual Awaitable<void> cancel_pending();

    // After an unlock (the caller holds the vault mutex and passes the current epoch): stamps every slot
    // whose session is open and not cancelled with `epoch`, so it is served again.
    virtual Awaitable<void> resume_after_unlock(std::uint64_t epoch);

    // ---- tunnels (tunnels.cpp) ----

    // Opens a forward on the slot's session and records it on the slot (at most four per slot). Holds the
    // slot table for the whole set-up, a server listener's confirmation included.
    Awaitable<TunnelView> open_forward(std::string id, ForwardRequest request, std::uint16_t port);
    // A fixed local forward from 127.0.0.1:`local_port` to the destination.
    Awaitable<TunnelView> open_tunnel(std::string id, std::uint16_t local_port, std::string host,
                                      std::uint16_t port);
    // A listener on the server at `bind_address`:`bind_port`, forwarded to the device destination.
    Awaitable<TunnelView> open_remote(std::string id, std::string bind_address, std::uint16_t bind_port,
                                      std::string device_host, std::uint16_t device_port,
                                      bool allow_exposure);
    // The slot's tunnel rows, in no defined order: "Session not found", "Vault was locked".
    Awaitable<std::vector<TunnelView>> tunnel_views(std::string id);
    // Stops one tunnel, waits for its connections to drain, then forgets it. An unknown tunnel id is not
    // an error.
    Awaitable<void> close_tunnel(std::string id, std::string tunnel_id);

    struct Shared;

protected:
    std::shared_ptr<Shared> shared_;
};

} // namespace tolvane::app
