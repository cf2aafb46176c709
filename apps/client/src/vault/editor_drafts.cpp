#include "tolvane/app/vault/editor_drafts.hpp"

#include "bodies.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/unlocked.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/common/text.hpp"

#include <mutex>

namespace tolvane::app::editor_drafts {

namespace {

constexpr char kInvalidMetadata[] = "Invalid editor draft metadata";
constexpr char kInvalidEndpoint[] = "Invalid editor draft endpoint or path";
constexpr char kTooLarge[] = "Editor draft recovery exceeds its size limit";

void metadata(std::string_view value, std::size_t max_bytes, bool blank_allowed) {
    if (!text::valid_text_field(value, max_bytes, blank_allowed))
        throw Error(kInvalidMetadata);
}

// A host name or address: no White_Space and no "/" anywhere.
bool plain_address(std::string_view address) {
    std::size_t pos = 0;
    while (pos < address.size()) {
        auto c = text::next_scalar(address, pos);
        if (!c || *c == U'/' || text::is_white_space(*c))
            return false;
    }
    return true;
}

// Edited content: at most 1 MiB of text whose only control characters are tab, line feed and return.
void content(std::string_view value) {
    if (value.size() > kMaxTextBytes)
        throw Error("Editor draft text exceeds 1 MiB");
    std::size_t pos = 0;
    while (pos < value.size()) {
        const unsigned char byte = static_cast<unsigned char>(value[pos]);
        if (byte >= 0x20 && byte < 0x7f) { // the common case, no decoding needed
            ++pos;
            continue;
        }
        auto c = text::next_scalar(value, pos);
        if (!c || (text::is_control(*c) && *c != U'\t' && *c != U'\n' && *c != U'\r'))
            throw Error("Editor drafts must contain UTF-8 text");
    }
}

// Wipes a parsed set on every way out: it held the drafts' texts in plain strings.
struct WipeTree {
    json::Value& tree;
    ~WipeTree() { json::wipe(tree); }
};

} // namespace

void Draft::validate() const {
    metadata(key, kMaxKeyBytes, false);
    if (host_id)
        metadata(*host_id, kMaxNameBytes, false);
    metadata(host_label, kMaxNameBytes, false);
    metadata(address, kMaxAddressBytes, false);
    metadata(username, kMaxNameBytes, false);
    metadata(path, kMaxPathBytes, false);
    metadata(revision, kMaxNameBytes, true);
    if (port == 0 || !plain_address(address) || !path.view().starts_with('/'))
        throw Error(kInvalidEndpoint);
    content(text);
    content(base_text);
}

namespace {

// The drafts as the vault keeps them and the page reads them.
struct DraftSchema {
    // Every key is checked before the fields are read in list order.
    static constexpr json::Reading reading(std::type_identity<Draft>) { return {.keys_first = true}; }
    static constexpr auto shape(std::type_identity<Draft>) {
        using json::Field;
        return json::shape("struct Draft", Field{"key", &Draft::key},
                           Field{"hostId", &Draft::host_id, json::Need::Optional},
                           Field{"hostLabel", &Draft::host_label}, Field{"address", &Draft::address},
                           Field{"port", &Draft::port}, Field{"username", &Draft::username},
                           Field{"path", &Draft::path}, Field{"text", &Draft::text},
                           Field{"baseText", &Draft::base_text}, Field{"revision", &Draft::revision});
    }
    static constexpr auto shape(std::type_identity<DraftSnapshot>) {
        using json::Field;
        return json::shape("struct DraftSnapshot", Field{"drafts", &DraftSnapshot::drafts},
                           Field{"durable", &DraftSnapshot::durable});
    }
};

} // namespace

Draft Draft::read(const json::Value& value) {
    return json::read_record<DraftSchema, Draft>(value);
}

json::PageRecord page_record(std::type_identity<Draft>) {
    return json::PageRecord::of<DraftSchema, Draft>();
}

void write(json::BasicWriter<SecretString>& out, const Draft& draft) {
    // The writer escapes only the quotation mark, the reverse solidus and the controls, and validation
    // leaves only tab, line feed and return among those: the minimal escapes of the stored form.
    json::write_record<DraftSchema>(out, draft);
}

void validate_drafts(const Drafts& drafts) {
    if (drafts.size() > kMaxDrafts)
        throw Error("Editor recovery supports at most 12 documents");
    for (std::size_t i = 0; i < drafts.size(); ++i) {
        drafts[i].validate();
        for (std::size_t j = 0; j < i; ++j)
            if (drafts[j].key == drafts[i].key)
                throw Error("Duplicate editor draft key");
    }
}

void validate_key(std::string_view key) {
    metadata(key, kMaxKeyBytes, false);
}

SecretString encode_bound(const Drafts& drafts, std::size_t bound) {
    SecretString out;
    if (drafts.empty())
        return out;
    json::BasicWriter<SecretString> writer(out);
    writer.begin_array();
    for (const Draft& draft : drafts)
        write(writer, draft);
    writer.end_array();
    if (out.size() > bound) {
        out.wipe();
        throw Error(kTooLarge);
    }
    return out;
}

Drafts decode_bound(std::string_view text, std::size_t bound) {
    if (text.size() > bound)
        throw Error(kTooLarge);
    Drafts drafts;
    if (text.empty())
        return drafts;
    try {
        json::Value tree = json::parse(text);
        WipeTree wipe{tree};
        for (const json::Value& item : json::read_array(tree))
            drafts.push_back(Draft::read(item));
    } catch (const Error&) {
        throw Error("Saved editor drafts are unreadable");
    }
    validate_drafts(drafts);
    return drafts;
}

Drafts effective_drafts(const Unlocked& vault, std::optional<vault::crypto::LocalBlob>& slot) {
    if (slot) {
        // A failure to open keeps the blob: it may be the only copy of the user's edits.
        std::optional<SecretBytes> bytes = vault.store().open_local_blob(kPurpose, *slot);
        if (bytes) {
            // SecretBytes zeroes its whole capacity when released, on every way out.
            std::string_view opened = bytes->view();
            if (!text::is_valid_utf8(opened))
                throw Error("Saved editor drafts are not UTF-8 text");
            return decode_bound(opened, kMaxPendingBytes);
        }
        slot.reset(); // sealed by another vault: unreadable here
    }
    return decode_bound(vault.data().editor_drafts.view(), kMaxStoredBytes);
}

SecretString DraftSnapshot::to_json() const {
    return json::record_text<DraftSchema, SecretString>(*this);
}

json::PageRecord page_record(std::type_identity<DraftSnapshot>) {
    return json::PageRecord::of<DraftSchema, DraftSnapshot>();
}

} // namespace tolvane::app::editor_drafts

// ---- the Bridge operations ----

namespace tolvane::app {

using editor_drafts::Change;
using editor_drafts::Draft;
using editor_drafts::Drafts;
using editor_drafts::DraftSnapshot;
using editor_drafts::PendingDrafts;

namespace {

// The pending-drafts mutex, taken on the blocking pool while the vault mutex is held. An unexpected failure
// (anything but an Error) inside marks the slot poisoned for the rest of the process.
template <class Work> auto with_pending(const Bridge& bridge, Work work) {
    std::lock_guard held(bridge.pending_drafts_mutex());
    PendingDrafts& pending = bridge.pending_drafts(held);
    if (pending.poisoned)
        throw Error("Editor recovery is unavailable");
    try {
        return work(pending);
    } catch (const Error&) {
        throw;
    } catch (...) {
        pending.poisoned = true;
        throw;
    }
}

// Seals the changed set first, so a failed save still leaves it recoverable, then stores it.
void change_drafts(Unlocked& vault, PendingDrafts& pending, const Change& change) {
    Drafts drafts = editor_drafts::effective_drafts(vault, pending.blob);
    change(drafts);
    editor_drafts::validate_drafts(drafts);
    SecretString encoded = editor_drafts::encode_bound(drafts, editor_drafts::kMaxPendingBytes);
    pending.blob = vault.store().seal_local_blob(editor_drafts::kPurpose, encoded.view());
    try {
        if (encoded.size() > editor_drafts::kMaxStoredBytes)
            throw Error("Saved editor drafts exceed 1 MiB");
        vault::records::VaultData copy = vault.data().clone();
        copy.editor_drafts = std::move(encoded); // wiped with the document
        vault.save(std::move(copy));
    } catch (const Error& inner) {
        throw Error(format("Draft recovery could not be saved to disk: {}. Encrypted recovery remains "
                           "available until this app exits.",
                           inner.sentence()),
                    inner);
    }
    pending.blob.reset();
}

// Coroutines take the handle by value: they start when first awaited, when the caller's copy may be gone.
Awaitable<void> mutate_drafts(Bridge self, Change change) {
    auto held = co_await self.guard();
    auto pool = self.blocking_pool();
    // Named before the co_await (see common/async/async.hpp).
    // The pending-drafts mutex is released inside the job, before the guard goes with the job.
    auto job = [self = std::move(self), held = std::move(held), change = std::move(change)]() {
        Unlocked& open = held.open();
        with_pending(self, [&](PendingDrafts& pending) { change_drafts(open, pending, change); });
    };
    co_await async::run_blocking(pool, std::move(job));
}

Awaitable<DraftSnapshot> snapshot_drafts(Bridge self) {
    auto held = co_await self.guard();
    auto pool = self.blocking_pool();
    auto job = [self = std::move(self), held = std::move(held)]() {
        Unlocked& open = held.open();
        return with_pending(self, [&](PendingDrafts& pending) {
            DraftSnapshot snapshot;
            snapshot.drafts = editor_drafts::effective_drafts(open, pending.blob);
            snapshot.durable = !pending.blob.has_value();
            return snapshot;
        });
    };
    co_return co_await async::run_blocking(pool, std::move(job));
}

} // namespace

Awaitable<void> Bridge::mutate_editor_drafts(Change change) const {
    return mutate_drafts(*this, std::move(change));
}

Awaitable<void> Bridge::put_editor_draft(Draft draft) const {
    return mutate_editor_drafts([draft = std::move(draft)](Drafts& drafts) mutable {
        for (Draft& existing : drafts)
            if (existing.key == draft.key) {
                existing = std::move(draft);
                return;
            }
        drafts.push_back(std::move(draft));
    });
}

Awaitable<void> Bridge::remove_editor_draft(std::string key) const {
    return mutate_editor_drafts([key = std::move(key)](Drafts& drafts) {
        std::erase_if(drafts, [&](const Draft& draft) { return draft.key.view() == key; });
    });
}

Awaitable<void> Bridge::replace_editor_drafts(Drafts drafts) const {
    return mutate_editor_drafts(
        [given = std::move(drafts)](Drafts& current) mutable { current = std::move(given); });
}

Awaitable<DraftSnapshot> Bridge::editor_drafts_snapshot() const {
    return snapshot_drafts(*this);
}

} // namespace tolvane::app

// ---- the commands ----

namespace tolvane::app::bodies {

Awaitable<editor_drafts::DraftSnapshot> editor_drafts_list(const Context& context) {
    Bridge bridge = *context.bridge;
    auto reading = bridge.editor_drafts_snapshot();
    DraftSnapshot snapshot = co_await std::move(reading);
    co_return snapshot;
}

Awaitable<void> editor_drafts_replace(const Context& context, Drafts drafts) {
    Bridge bridge = *context.bridge;
    editor_drafts::validate_drafts(drafts); // before the vault mutex, also while locked
    auto replacing = bridge.replace_editor_drafts(std::move(drafts));
    co_await std::move(replacing);
}

Awaitable<void> editor_draft_put(const Context& context, Draft draft) {
    Bridge bridge = *context.bridge;
    draft.validate();
    auto putting = bridge.put_editor_draft(std::move(draft));
    co_await std::move(putting);
}

Awaitable<void> editor_draft_remove(const Context& context, std::string key) {
    Bridge bridge = *context.bridge;
    editor_drafts::validate_key(key);
    auto removing = bridge.remove_editor_draft(std::move(key));
    co_await std::move(removing);
}

} // namespace tolvane::app::bodies
