// Host-key trust: the vault's trust records decide; an unknown or changed key becomes a question on the
// slot that "session_decide" answers, and a remembered answer is saved into the vault.
//
// Neither side ever holds the slot table and the vault mutex together, and every step that could outlive
// a lock compares the epoch the slot was started in.

#include "slots.hpp"
#include "tolvane/common/error.hpp"

#include <algorithm>

namespace tolvane::app {

namespace records = vault::records;

namespace {

using SharedPtr = std::shared_ptr<Connections::Shared>;

struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
};

// Byte for byte: another letter case or another port is another endpoint.
bool belongs_to(const records::Trust& record, const Endpoint& endpoint) {
    return record.address.view() == endpoint.address && record.port == endpoint.port;
}

Awaitable<std::optional<Endpoint>> endpoint_of(SharedPtr shared, std::string slot_id) {
    auto held = co_await shared->slots_mutex.lock();
    const Slot* slot = shared->find(held, slot_id);
    if (slot == nullptr)
        co_return std::nullopt;
    co_return Endpoint{slot->address, slot->port};
}

// The verdict of the vault's records: trusted, or the question's "previous" list; nullopt when the vault
// is locked or was locked since the slot started.
struct Judged {
    bool trusted = false;
    std::vector<std::string> previous;
};

Awaitable<std::optional<Judged>> judge_by_vault(SharedPtr shared, Endpoint endpoint, std::uint64_t epoch,
                                                const session::ServerKey& key) {
    const Bridge& bridge = shared->bridge;
    auto held = co_await bridge.guard();
    if (!held.is_open() || bridge.lock_epoch() != epoch)
        co_return std::nullopt;
    Judged judged;
    for (const auto& record : held.open().data().trusts) {
        if (!belongs_to(record, endpoint))
            continue;
        if (record.algorithm.view() == key.algorithm && record.fingerprint.view() == key.fingerprint) {
            judged.trusted = true;
            co_return judged;
        }
        judged.previous.push_back(std::string(record.algorithm.view()) + " " +
                                  std::string(record.fingerprint.view()));
    }
    co_return judged;
}

// Puts the question on the slot; false when the slot is gone, cancelled or from before a lock.
Awaitable<bool> ask(SharedPtr shared, std::string slot_id, std::uint64_t epoch, Prompt prompt,
                    async::OneShot<bool> answer) {
    auto held = co_await shared->slots_mutex.lock();
    Slot* slot = shared->find(held, slot_id);
    if (slot == nullptr || slot->token.is_cancelled() || shared->bridge.lock_epoch() != epoch)
        co_return false;
    slot->status = kHostKey;
    slot->prompt = std::move(prompt);
    // An earlier question's sender goes here, which ends that wait with "no".
    slot->pending.emplace(answer.sender());
    co_return true;
}

Awaitable<bool> verify_key(Worker worker, std::string slot_id, std::uint64_t epoch, session::ServerKey key) {
    auto shared = worker.lock();
    if (!shared)
        co_return false;
    auto endpoint = co_await endpoint_of(shared, slot_id);
    if (!endpoint)
        co_return false;
    auto judged = co_await judge_by_vault(shared, *endpoint, epoch, key);
    if (!judged)
        co_return false;
    if (judged->trusted)
        co_return true;
    async::OneShot<bool> answer;
    Prompt prompt{std::move(key.algorithm), std::move(key.fingerprint), std::move(judged->previous)};
    if (!co_await ask(std::move(shared), std::move(slot_id), epoch, std::move(prompt), answer))
        co_return false;
    // No hold on the manager while the user thinks: a sender dropped unanswered means "no".
    auto decided = co_await answer.wait();
    co_return decided.value_or(false);
}

// What "session_decide" takes off the slot.
struct Taken {
    async::OneShot<bool>::Sender sender;
    Prompt prompt;
    Endpoint endpoint;
    std::uint64_t epoch = 0;
};

Awaitable<Taken> take_question(SharedPtr shared, std::string id, std::string fingerprint, bool allow,
                               bool replace) {
    auto held = co_await shared->slots_mutex.lock();
    Slot* slot = shared->find(held, id);
    if (slot == nullptr)
        throw Error("Session not found");
    if (!slot->prompt)
        throw Error("No host-key decision pending");
    if (slot->prompt->fingerprint != fingerprint)
        throw Error("Host-key prompt changed");
    // The question stays open: the user may still confirm the replacement.
    if (allow && !slot->prompt->previous.empty() && !replace)
        throw Error("Explicitly approve the changed host key");
    if (!slot->pending)
        throw Error("Decision already sent");
    Taken taken{
        std::move(*slot->pending), std::move(*slot->prompt), {slot->address, slot->port}, slot->epoch};
    slot->pending.reset();
    slot->prompt.reset();
    co_return taken;
}

// Replaces the endpoint's record of the same algorithm (others stay) and appends the new one at the end.
Awaitable<void> remember(Bridge bridge, Endpoint endpoint, std::uint64_t epoch, Prompt prompt) {
    auto edit = [bridge, endpoint = std::move(endpoint), epoch,
                 prompt = std::move(prompt)](records::VaultData& data) {
        // Read under the vault mutex: a lock that began has raised the epoch before waiting for it.
        if (bridge.lock_epoch() != epoch)
            throw Error("Vault was locked");
        std::erase_if(data.trusts, [&](const records::Trust& record) {
            return belongs_to(record, endpoint) && record.algorithm.view() == prompt.algorithm;
        });
        records::Trust record;
        record.address = records::Text(std::string_view(endpoint.address));
        record.port = endpoint.port;
        record.algorithm = records::Text(std::string_view(prompt.algorithm));
        record.fingerprint = records::Text(std::string_view(prompt.fingerprint));
        data.trusts.push_back(std::move(record));
    };
    auto saving = bridge.mutate_at(std::nullopt, std::move(edit));
    co_await std::move(saving); // the snapshot is not needed
}

} // namespace

Awaitable<bool> NativeTrust::verify(session::ServerKey key) {
    return verify_key(connections_, slot_, epoch_, std::move(key));
}

namespace connections {

Awaitable<void> decide(SharedPtr shared, std::string id, std::string fingerprint, bool allow,
                       bool remember_it, bool replace) {
    Taken taken = co_await take_question(shared, std::move(id), std::move(fingerprint), allow, replace);
    Bridge bridge = shared->bridge;
    shared.reset();
    if (allow && remember_it) {
        // A failed save drops the sender unanswered, so the connection is refused.
        auto saving = remember(bridge, taken.endpoint, taken.epoch, taken.prompt);
        co_await std::move(saving);
    }
    // A receiver that has gone (the handshake timed out or was cancelled) is no concern here.
    taken.sender.send(allow && bridge.lock_epoch() == taken.epoch);
}

} // namespace connections

} // namespace tolvane::app
