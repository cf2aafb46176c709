/*
 * Runs the tabs of the application: each start adds a slot to a shared table and opens its SSH
 * session in a detached task. A start reads the vault under the vault mutex, releases it, then
 * registers the slot under slots_mutex and returns the new id while the opening goes on. The lock
 * epoch noted at the start is compared again at each later step, so a vault lock makes older work
 * stale. Closing takes the teardown mutex first and slots_mutex second, and waits for sessions and
 * tunnels with slots_mutex released.
 */
#include "tolvane/app/connections/connections.hpp"

#include "slots.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/text.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::app {

namespace asio = boost::asio;
namespace records = vault::records;
using session::Session;

namespace {

// The terminal size asked for at opening, before a resize can give the real one.
constexpr std::uint32_t kOpeningColumns = 80;
constexpr std::uint32_t kOpeningRows = 24;

using Pin = std::pair<std::uint64_t, std::uint64_t>;
using SharedPtr = std::shared_ptr<Connections::Shared>;

// The library's opening with the application's blocking pool for key decryption. Not a coroutine: the
// options are built here, outside any co_await expression.
Opener library_opener(Bridge bridge) {
    // The pool is captured by value, so the opener holds no reference to the Bridge it was built
    // from.
    return [pool = bridge.blocking_pool()](session::Request request, session::Authentication authentication,
                                           std::shared_ptr<session::TrustProvider> trust,
                                           async::CancellationToken token) {
        session::OpenOptions options;
        options.blocking = pool;
        return Session::open_with_cancel(std::move(request), std::move(authentication), std::move(trust),
                                         std::move(token), std::move(options));
    };
}

// The result points into the vault data and may be used only while the vault guard is held;
// nullptr when no host has the id.
const records::Host* find_host(const records::VaultData& data, std::string_view id) {
    for (const auto& host : data.hosts)
        if (host.id.view() == id)
            return &host;
    return nullptr;
}

const records::Identity* find_identity(const records::VaultData& data, std::string_view id) {
    for (const auto& identity : data.identities)
        if (identity.id.view() == id)
            return &identity;
    return nullptr;
}

// Typed and stored credentials both pass through authentication(), so the same size limits and
// kinds apply to them.
session::Authentication authentication_of(const Credential& credential) {
    return authentication(credential.kind.view(), credential.secret.view(), credential.passphrase.view());
}

session::Authentication authentication_of(const records::Identity& identity) {
    return authentication(identity.kind.view(), identity.secret.view(), identity.key_passphrase.view());
}

session::Request opening_request(std::string address, std::string username, std::uint16_t port) {
    session::Request request;
    request.address = std::move(address);
    request.username = std::move(username);
    request.port = port;
    request.columns = kOpeningColumns;
    request.rows = kOpeningRows;
    return request;
}

// What a start settled under the vault mutex, handed to the slot preparation once it is released.
struct Prepared {
    std::string label;
    std::string host_id;
    session::Request request;
    // Optional only because it is filled in after construction; prepare_slot dereferences it
    // unchecked, so a start must set it first.
    std::optional<session::Authentication> authentication;
    // The lock epoch read with the vault data; prepare_slot refuses the start if it has moved on.
    std::uint64_t epoch = 0;
};

// ---- the opening task ----

Awaitable<void> record_failure(SharedPtr shared, std::string id, std::string sentence) {
    auto held = co_await shared->slots_mutex.lock();
    // Looked up again by id, since the slot may have been removed during the opening; the failure
    // then has nowhere to go and is dropped.
    Slot* slot = shared->find(held, id);
    if (slot == nullptr)
        co_return;
    slot->status = kFailed;
    slot->prompt.reset();
    slot->pending.reset(); // a provider still waiting sees its question dropped: no trust
    slot->error = std::move(sentence);
}

// True when the slot took the session; false when it is gone, cancelled or from before a lock.
Awaitable<bool> record_success(SharedPtr shared, std::string id, std::uint64_t epoch,
                               std::shared_ptr<Session> opened) {
    // The checks and the hand-over share one hold of slots_mutex, so a close either cancels the
    // token before them or finds the session in the slot and closes it.
    auto held = co_await shared->slots_mutex.lock();
    Slot* slot = shared->find(held, id);
    if (slot == nullptr || shared->bridge.lock_epoch() != epoch || slot->token.is_cancelled())
        co_return false;
    slot->status = kConnected;
    slot->prompt.reset();
    slot->pending.reset();
    slot->session = std::move(opened);
    co_return true;
}

// The task holds a Worker instead of the shared state, and asks for the state only once the
// opening has ended. If lock() then gives null, a failure is dropped and a session that did open
// is closed.
Awaitable<void> open_slot(Worker worker, Opener opener, std::string id,
                          std::shared_ptr<session::TrustProvider> trust, session::Request request,
                          session::Authentication authentication, async::CancellationToken token,
                          std::uint64_t epoch) {
    std::shared_ptr<Session> opened;
    // The failure is kept here because C++ does not allow co_await inside a catch handler, and
    // recording it has to wait for a mutex.
    std::optional<std::string> failure;
    try {
        auto opening = opener(std::move(request), std::move(authentication), std::move(trust), token);
        opened = co_await std::move(opening);
    } catch (...) {
        failure = commands::error(std::current_exception());
    }
    auto shared = worker.lock();
    if (failure) {
        if (shared)
            co_await record_failure(std::move(shared), std::move(id), std::move(*failure));
        co_return;
    }
    bool kept = false;
    // The session is passed as a copy of the pointer, so `opened` can still be closed when the
    // slot does not take it.
    if (shared)
        kept = co_await record_success(std::move(shared), std::move(id), epoch, opened);
    // An opening that outlived its slot (closed, cancelled, or the vault locked meanwhile) must not leave a
    // connection running that nobody can reach.
    if (!kept)
        co_await opened->close();
}

// ---- starts ----

Awaitable<std::string> prepare_slot(SharedPtr shared, Prepared prepared) {
    std::string id = new_id();
    // A child of the manager's token: cancelling the parent ends this opening, while cancelling
    // the child leaves other tabs alone.
    auto token = shared->token.child();
    {
        // The limit, the epoch check and the insertion share one hold of the mutex, so two starts
        // cannot both take the last free place. Failed and closed slots count towards the limit
        // until they are removed.
        auto held = co_await shared->slots_mutex.lock();
        if (shared->slots.size() >= kMaxSlots)
            throw Error("This preview supports 16 concurrent tabs");
        // If the vault data was read at epoch 7 and a lock has since made it 8, the start ends
        // here. A lock that comes later is caught by record_success.
        if (shared->bridge.lock_epoch() != prepared.epoch)
            throw Error("Vault was locked");
        Slot slot;
        slot.id = id;
        slot.host_id = std::move(prepared.host_id);
        slot.label = std::move(prepared.label);
        // Copied, not moved: the request itself goes to the opening task below.
        slot.address = prepared.request.address;
        slot.username = prepared.request.username;
        slot.port = prepared.request.port;
        slot.token = token;
        slot.epoch = prepared.epoch;
        shared->slots.push_back(std::move(slot));
    }
    // Created after the slot is in the table, because the task finds its slot by id and would
    // treat a missing one as closed.
    auto trust = std::make_shared<NativeTrust>(Worker(shared), id, prepared.epoch);
    auto task = open_slot(Worker(shared), shared->opener, id, std::move(trust), std::move(prepared.request),
                          std::move(*prepared.authentication), std::move(token), prepared.epoch);
    // Detached, so the caller gets the id without waiting for the connection; the outcome shows up
    // in the slot's status and error.
    asio::co_spawn(co_await asio::this_coro::executor, std::move(task), asio::detached);
    co_return id;
}

// Starts a tab for a saved host. What is needed from the vault is copied into `prepared` inside
// the guarded block, as `host` and `identity` point into data that a lock destroys.
Awaitable<std::string> start_saved(SharedPtr shared, std::string host_id,
                                   std::optional<Credential> credential, std::optional<Pin> pin) {
    Prepared prepared;
    {
        const Bridge& bridge = shared->bridge;
        auto held = co_await bridge.guard();
        const Unlocked& open = held.open();
        const records::VaultData& data = open.data();
        const records::Host* host = find_host(data, host_id);
        if (host == nullptr)
            throw Error("Host not found");
        // A pin ties the start to the vault state its request was made for. With a pin of revision
        // 12 and epoch 3, a vault now at revision 13 is refused, even if this host did not change.
        if (pin && (pin->first != open.revision() || pin->second != bridge.lock_epoch()))
            throw Error("Host changed; review a new connection request");
        records::ResolvedHost resolved = data.resolve(host_id);
        // A credential given with the call wins over the host's saved identity. Without one, a
        // host with no identity and a host whose identity is missing get the same error.
        if (credential) {
            prepared.authentication = authentication_of(*credential);
        } else {
            const records::Identity* identity =
                resolved.identity_id ? find_identity(data, *resolved.identity_id) : nullptr;
            if (identity == nullptr)
                throw Error("A password or private key is required");
            prepared.authentication = authentication_of(*identity);
        }
        // Read while the vault mutex is held: lock() raises the epoch once more after getting that
        // mutex, so a lock waiting behind this start makes the value stale.
        prepared.epoch = bridge.lock_epoch();
        prepared.label = std::string(host->label.view());
        prepared.request =
            opening_request(std::move(resolved.address), std::move(resolved.username), resolved.port);
    }
    prepared.host_id = std::move(host_id);
    co_return co_await prepare_slot(std::move(shared), std::move(prepared));
}

// The transient host of a quick connection, checked inside an otherwise empty document.
void validate_quick_target(const QuickTarget& target) {
    records::VaultData document;
    records::Host host;
    // The id and label are fixed fillers, so validate() judges the address, port and username the
    // user gave. The document is local and is never stored.
    host.id = records::Text(std::string_view("00000000000000000000000000000000"));
    host.label = records::Text(std::string_view("Quick connection"));
    host.address = records::Text(std::string_view(target.address));
    host.port = target.port;
    host.username = records::Text(std::string_view(target.username));
    document.hosts.push_back(std::move(host));
    document.validate();
}

Awaitable<std::string> start_quick_target(SharedPtr shared, QuickTarget target,
                                          std::optional<std::string> identity_id,
                                          std::optional<Credential> credential) {
    validate_quick_target(target);
    // Trimmed only for this test: a name of blanks is refused, but blanks around a real name are
    // kept. It runs before the vault guard, so bad input does not wait for the vault.
    if (text::trim_white_space(target.username).empty())
        throw Error("An SSH username is required");
    Prepared prepared;
    {
        const Bridge& bridge = shared->bridge;
        auto held = co_await bridge.guard();
        const Unlocked& open = held.open();
        // Equal means both are present or both are absent, and either case is refused.
        if (identity_id.has_value() == credential.has_value())
            throw Error("Choose one saved identity or a session-only credential");
        if (identity_id) {
            const records::Identity* identity = find_identity(open.data(), *identity_id);
            if (identity == nullptr)
                throw Error("Saved identity not found");
            prepared.authentication = authentication_of(*identity);
        } else {
            prepared.authentication = authentication_of(*credential);
        }
        prepared.epoch = bridge.lock_epoch();
    }
    // Exactly as typed: the opening checks address and login itself.
    prepared.label = target.username + "@" + target.address;
    // Moves the strings out of `target`, so the label has to be built before it. host_id stays
    // empty, as no saved host is behind this tab.
    prepared.request = opening_request(std::move(target.address), std::move(target.username), target.port);
    co_return co_await prepare_slot(std::move(shared), std::move(prepared));
}

// ---- lookups ----

Awaitable<std::shared_ptr<Session>> get_session(SharedPtr shared, std::string id) {
    auto held = co_await shared->slots_mutex.lock();
    const Slot* slot = shared->find(held, id);
    if (slot == nullptr)
        throw Error("Session not found");
    // A session that kept running through a lock is refused here until rebind gives its slot the
    // new epoch.
    if (slot->epoch != shared->bridge.lock_epoch())
        throw Error("Vault was locked");
    if (!slot->session)
        throw Error("Session is not connected");
    // Returns shared ownership, so the session object outlives the mutex hold even if the slot is
    // removed while the caller uses it.
    co_return slot->session;
}

// Copies the rows under the mutex, so the caller gets a snapshot that later changes to the slots
// do not touch.
Awaitable<std::vector<View>> list_views(SharedPtr shared) {
    auto held = co_await shared->slots_mutex.lock();
    std::vector<View> rows;
    rows.reserve(shared->slots.size());
    for (const auto& slot : shared->slots)
        rows.push_back(slot.view());
    co_return rows;
}

// ---- teardown ----

// Cancels the slot (an opening in progress, or the connected session whose token it is) and takes what
// must be closed. The slot keeps its session and tunnels until it is removed.
Cleanup cleanup(Slot& slot) {
    slot.token.cancel();
    Cleanup out;
    // Copies the pointers without waiting for anything, so it can run under slots_mutex while the
    // slow closing happens later.
    out.session = slot.session;
    for (const auto& [id, tunnel] : slot.tunnels)
        out.tunnels.push_back(tunnel.tunnel);
    return out;
}

Awaitable<void> remove_slot(SharedPtr shared, std::string id) {
    auto held = co_await shared->slots_mutex.lock();
    // Removes by id, not by a pointer kept from before the close, because the table may have
    // changed meanwhile. An id that is already gone does nothing.
    shared->slots.remove_if([&](const Slot& slot) { return slot.id == id; });
}

Awaitable<void> close_one(SharedPtr shared, std::string id) {
    // Held to the end, so teardowns run one at a time. A second close of the same tab waits here,
    // finds no slot and returns without an error.
    auto teardown = co_await shared->teardown.lock();
    Cleanup leftovers;
    {
        // This scope releases slots_mutex before the close is awaited; otherwise a slow server
        // would hold up lookups and views of the other tabs.
        auto held = co_await shared->slots_mutex.lock();
        Slot* slot = shared->find(held, id);
        if (slot == nullptr)
            co_return;
        leftovers = cleanup(*slot);
    }
    // A tunnel that would not close keeps the slot (its token cancelled) so that a later close can retry.
    co_await connections::close_slot(std::move(leftovers));
    co_await remove_slot(std::move(shared), std::move(id));
}

Awaitable<void> close_and_remove(SharedPtr shared, std::string id, Cleanup leftovers) {
    co_await connections::close_slot(std::move(leftovers));
    co_await remove_slot(std::move(shared), std::move(id));
}

struct Countdown {
    // Atomic because the closing tasks may end on different threads. The task that brings it to
    // zero sends `done`: three slots count 3, 2, 1, 0, and only the last step sends.
    std::atomic<std::size_t> left{0};
    async::OneShot<bool> done;
};

Awaitable<void> close_counted(SharedPtr shared, std::string id, Cleanup leftovers,
                              std::shared_ptr<Countdown> countdown) {
    // An exception must not skip the decrement below, or close_every would wait for ever.
    try {
        co_await close_and_remove(std::move(shared), std::move(id), std::move(leftovers));
    } catch (...) {
        // Ignored: the slot stays in the table.
    }
    if (--countdown->left == 0)
        countdown->done.send(true);
}

Awaitable<void> close_every(SharedPtr shared) {
    auto teardown = co_await shared->teardown.lock();
    std::vector<std::pair<std::string, Cleanup>> cleanups;
    {
        // Tokens are cancelled in one pass under the mutex, so an opening that finishes afterwards
        // is refused by record_success and closes its own session.
        auto held = co_await shared->slots_mutex.lock();
        for (auto& slot : shared->slots)
            cleanups.emplace_back(slot.id, cleanup(slot));
    }
    // With no slots no task would run, so nothing would ever send `done`.
    if (cleanups.empty())
        co_return;
    // One task per slot; the last to finish wakes the teardown. A slot whose teardown failed stays in the
    // table; the others are gone once this returns.
    auto countdown = std::make_shared<Countdown>();
    // Set before the first task is spawned; a task that ended early would otherwise count down
    // from zero.
    countdown->left = cleanups.size();
    auto executor = co_await asio::this_coro::executor;
    for (auto& [id, leftovers] : cleanups)
        asio::co_spawn(executor, close_counted(shared, id, std::move(leftovers), countdown), asio::detached);
    co_await countdown->done.wait();
}

// Ends the tabs that are still opening or have failed, and leaves those that hold a session
// untouched. The ended slots stay listed as closed until they are removed.
Awaitable<void> cancel_without_session(SharedPtr shared) {
    auto held = co_await shared->slots_mutex.lock();
    for (auto& slot : shared->slots) {
        if (slot.session)
            continue; // it keeps running; `get` refuses it until an unlock re-binds it
        slot.token.cancel();
        // Drops an open trust question, so it cannot be answered after the tab was cancelled.
        slot.pending.reset();
        slot.prompt.reset();
        slot.status = kClosed;
    }
}

// Moves live sessions to the epoch after an unlock. A slot from epoch 4 is refused after a lock
// has made it 6; rebind with 6 lets get_session return it again. Slots that are cancelled, ended
// or without a session keep their old epoch and stay refused.
Awaitable<void> rebind(SharedPtr shared, std::uint64_t epoch) {
    auto held = co_await shared->slots_mutex.lock();
    for (auto& slot : shared->slots)
        if (slot.session && !slot.session->is_closed() && !slot.token.is_cancelled())
            slot.epoch = epoch;
}

} // namespace

// ---- Slot, Shared ----

View Slot::view() const {
    // The stored status is not updated when a session ends by itself, so the end is worked out
    // here on each read. The slot's own error comes first, then the session's failure, then the
    // first tunnel error found.
    View row{id, host_id, label, address, username, port, status, error, prompt};
    if (!session || !session->is_closed())
        return row;
    row.status = kClosed;
    // Why the terminal failed (a server that stopped answering) is the session's own account of its end.
    if (!row.error)
        row.error = session->failure();
    // A session that ended under a tunnel shows why, when the slot has no failure of its own.
    if (!row.error)
        for (const auto& [tunnel_id, tunnel] : tunnels)
            if (auto last = tunnel.tunnel->status().last_error) {
                row.error = "Last tunnel error: " + *last;
                break;
            }
    return row;
}

// The guard stands for the held slots_mutex. The pointer is good only while it is held, since
// another task may remove the slot afterwards.
Slot* Connections::Shared::find(const async::OwnedGuard&, std::string_view id) {
    for (auto& slot : slots)
        if (slot.id == id)
            return &slot;
    return nullptr;
}

// ---- authentication ----

session::Authentication authentication(std::string_view kind, std::string_view secret,
                                       std::string_view passphrase) {
    // Sizes are in bytes and are checked before the kind, so an empty secret gives the size error
    // even for an unknown kind. An empty passphrase is allowed.
    if (secret.empty() || secret.size() > kMaxCredentialSecretBytes ||
        passphrase.size() > kMaxCredentialPassphraseBytes)
        throw Error("Invalid credential size");
    // Kinds are compared exactly, including case. A passphrase given with a password is dropped
    // after its size check.
    if (kind == "password")
        return session::PasswordAuthentication{SecretString(secret)};
    if (kind == "privateKey") {
        session::KeyAuthentication key{SecretString(secret), std::nullopt};
        // An empty passphrase means that none was given, so the key carries no value instead of an
        // empty one.
        if (!passphrase.empty())
            key.passphrase.emplace(passphrase);
        return key;
    }
    throw Error("Unsupported identity type");
}

// ---- Connections ----

Connections::Connections(Bridge bridge, Opener opener)
    : shared_(std::make_shared<Shared>(bridge, opener ? std::move(opener) : library_opener(bridge))) {}

// The managing handle's release ends every opening and session: their tokens are children of this one.
Connections::~Connections() {
    // Tasks may hold the shared state beyond this object, so releasing the pointer alone would not
    // stop them.
    shared_->token.cancel();
}

// Like the methods below, this is a plain function that passes a copy of shared_ to the coroutine,
// so the returned awaitable does not depend on this object staying alive.
Awaitable<std::string> Connections::start(std::string host_id, std::optional<Credential> credential) {
    return start_saved(shared_, std::move(host_id), std::move(credential), std::nullopt);
}

// An empty pin skips the check and behaves like start().
Awaitable<std::string> Connections::start_at_revision(std::string host_id,
                                                      std::optional<Credential> credential,
                                                      std::optional<Pin> pin) {
    return start_saved(shared_, std::move(host_id), std::move(credential), pin);
}

Awaitable<std::string> Connections::start_quick(QuickTarget target, std::optional<std::string> identity_id,
                                                std::optional<Credential> credential) {
    return start_quick_target(shared_, std::move(target), std::move(identity_id), std::move(credential));
}

// Skips the vault lookup, so the caller must pass the epoch at which it read its data; a stale one
// fails when the result is awaited.
Awaitable<std::string> Connections::start_prepared(std::string label, std::string host_id,
                                                   session::Request request,
                                                   session::Authentication authentication,
                                                   std::uint64_t epoch) {
    Prepared prepared{std::move(label), std::move(host_id), std::move(request), std::move(authentication),
                      epoch};
    return prepare_slot(shared_, std::move(prepared));
}

Awaitable<std::shared_ptr<Session>> Connections::get(std::string id) {
    return get_session(shared_, std::move(id));
}

Awaitable<std::vector<View>> Connections::views() {
    return list_views(shared_);
}

Awaitable<void> Connections::decide(std::string id, std::string fingerprint, bool allow, bool remember,
                                    bool replace) {
    return connections::decide(shared_, std::move(id), std::move(fingerprint), allow, remember, replace);
}

Awaitable<void> Connections::close(std::string id) {
    return close_one(shared_, std::move(id));
}

// Failures of single slots are not reported; a slot that is still in views() afterwards did not
// close.
Awaitable<void> Connections::close_all() {
    return close_every(shared_);
}

Awaitable<void> Connections::cancel_pending() {
    return cancel_without_session(shared_);
}

// The caller passes the epoch of its unlock; it is not read here, so if another lock has come
// since, the slots stay refused.
Awaitable<void> Connections::resume_after_unlock(std::uint64_t epoch) {
    return rebind(shared_, epoch);
}

} // namespace tolvane::app
