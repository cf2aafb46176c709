// The sync cycle: pull the journal, verify and open every remote snapshot, merge, publish.
#include "tolvane/common/async/coroutine_frame_warning.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/sync_client/client.hpp"
#include "tolvane/sync_client/merge.hpp"
#include "tolvane/sync_client/replication.hpp"
#include "tolvane/sync_client/rotation.hpp"
#include "tolvane/sync_protocol/manifest.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/storage.hpp"

namespace tolvane::sync_client::client {

namespace protocol = tolvane::sync_protocol;
using boost::asio::awaitable;
using state::Document;
using transport::Data;
using transport::HttpFailure;
using transport::Method;

namespace {

constexpr std::size_t kMaxGrants = 32;
constexpr std::size_t kMaxChangesPerPage = 100;
// Together with kMaxPages this bounds one pull to 10 * 100 = 1000 changes. A device 1500 changes
// behind applies up to 1000, stops with kStillDownloading and continues from there on the next
// sync.
constexpr std::size_t kMaxPages = 10;
constexpr std::size_t kMaxEnvelopeBytes = 16'384;

constexpr const char* kStillDownloading = "Sync history is still downloading; sync again to continue safely";

// Makes a fresh copy for each request, because the transport takes its token by value and one sync
// sends several requests.
std::optional<SecretString> bearer(const SecretString& token) {
    return SecretString(token.view());
}

std::string vault_route(const state::State& s, std::string_view rest) {
    return "/v1/vaults/" + s.vault_id + "/" + std::string(rest);
}

// The failure of a request, kept so the reaction can run outside the handler (no co_await in a catch).
struct Outcome {
    std::exception_ptr error;
    std::optional<HttpFailure> http;

    // Must be called inside a catch handler, since both current_exception and the bare rethrow
    // need an active exception. Errors without an HttpFailure in their chain leave http empty, so
    // http_status is false for them.
    void capture() {
        error = std::current_exception();
        try {
            throw;
        } catch (const Error& e) {
            http = HttpFailure::find(e);
        } catch (...) {
        }
    }
    bool http_status(std::uint16_t status) const { return http && http->status() == status; }
};

void wipe_merged(merge::Merged& merged) {
    json::wipe(merged.document);
}

// The vault's grants, against which every snapshot signer is looked up.
std::vector<protocol::SignedGrant> checked_grants(const state::State& s,
                                                  std::vector<protocol::SignedGrant> grants) {
    // The count is checked before the loop, which bounds the number of signatures to verify.
    if (grants.size() > kMaxGrants)
        throw Error("Grant limit exceeded");
    for (const auto& signed_grant : grants) {
        // Each grant must be signed by the vault's authorization key held in the state and must
        // name this vault and account. One bad grant fails the whole list.
        signed_grant.verify(s.root_public_key);
        const auto& enrollment = signed_grant.grant.enrollment;
        if (enrollment.vault_id != s.vault_id || enrollment.account_id != s.account_id)
            throw Error("Grant scope mismatch");
    }
    return grants;
}

// Ties the service's receipt to the signed manifest and both to the local position. At revision 7,
// the manifest of change 8 must give 7 as its base revision and the local head as its parent, and
// the change must list exactly the one object the manifest names.
void check_scope(const state::State& s, const protocol::Change& change, const protocol::Manifest& m) {
    const bool in_scope = m.vault_id == s.vault_id && m.device_id == change.device_id &&
                          m.commit_id == change.receipt.commit_id && m.base_revision == s.revision &&
                          m.parent_commit_id == s.head_commit_id && m.epoch == change.receipt.epoch &&
                          change.object_ids.size() == 1 && change.object_ids.front() == m.object_id;
    if (!in_scope)
        throw Error("Snapshot manifest scope mismatch");
}

// The grant that may have signed the manifest; a device carried into a later epoch must be among that
// epoch's recipients.
const protocol::SignedGrant& signer_of(const state::State& s,
                                       const std::vector<protocol::SignedGrant>& grants,
                                       const protocol::Manifest& m) {
    // The returned reference points into grants, so the list must outlive its use.
    const protocol::SignedGrant* signer = nullptr;
    for (const auto& candidate : grants) {
        const auto& g = candidate.grant;
        if (g.grant_id == m.grant_id && g.enrollment.device_id == m.device_id && g.epoch <= m.epoch) {
            signer = &candidate;
            break;
        }
    }
    if (signer == nullptr)
        throw Error("Unknown snapshot signer");
    // A grant from the manifest's own epoch needs no more proof. A grant from epoch 2 that signed
    // in epoch 4 must appear among the recipients of the rotation to epoch 4; being listed for
    // epoch 3 is not enough.
    if (signer->grant.epoch < m.epoch) {
        const protocol::Rotation* cutover = nullptr;
        for (const auto& rotation : s.rotations)
            if (rotation.epoch == m.epoch)
                cutover = &rotation;
        if (cutover == nullptr)
            throw Error("Missing snapshot encryption cutover");
        const bool carried = std::any_of(cutover->recipients.begin(), cutover->recipients.end(),
                                         [&](const auto& r) { return r.grant.grant_id == m.grant_id; });
        if (!carried)
            throw Error("Snapshot signer was excluded from this encryption epoch");
    }
    return *signer;
}

protocol::Page parse_page(SecretBytes& bytes) {
    try {
        protocol::Page page = protocol::Page::parse(bytes.view());
        bytes.wipe();
        return page;
    } catch (...) {
        bytes.wipe();
    }
    // Thrown outside the handler, so the parser's own message, which might quote the reply, is
    // dropped.
    throw Error("Invalid sync response");
}

} // namespace

std::uint64_t Client::epoch_at(std::uint64_t revision) const noexcept {
    return rotation::epoch_at(state_, revision);
}

SecretString Client::key_at(std::uint64_t epoch) const {
    return rotation::keys_at(state_, epoch);
}

// A rotation records the revision and commit it follows. One with base revision 5 is checked only
// while the local state stands at 5, which is why apply_change calls this after every step and
// pull calls it at the start.
void Client::rotation_anchor() const {
    for (const auto& rotation : state_.rotations)
        if (rotation.base_revision == state_.revision && rotation.parent_commit_id != state_.head_commit_id)
            throw Error("Encryption cutover parent mismatch");
}

awaitable<void> Client::sync_once(const Save& save, const vault::records::VaultData& document) {
    usable();
    // A paused or conflicted state is refused before any request is made.
    if (state_.paused)
        throw Error("Sync is paused");
    if (state_.conflict)
        throw Error("Resolve saved conflicts before syncing");
    const SecretString token = co_await authenticated(save);
    co_await bind(SecretString(token.view()));
    // Nothing is published on top of an unfinished key cutover.
    if (state_.pending_rotation)
        co_await finish_rotation(save, SecretString(token.view()));
    // A leftover commit goes first; when it was stale it is dropped and its edits are merged and published
    // again below, since they are still in the vault's document.
    if (state_.outbox)
        co_await transmit(save, token);
    // Pulling comes before the merge, so state_.remote is the latest snapshot this device has
    // accepted and state_.revision is the base for a new commit.
    co_await pull(save, token);

    Document local(merge::project(document));
    // A three-way merge: base is the last document both sides shared, which shows which side
    // changed a value.
    merge::Merged merged = merge::merge(state_.base.value(), local.value(), state_.remote.value());
    if (!merged.conflicts.empty()) {
        // The saved conflict makes later runs stop at the check above. The base is left alone and
        // no merged document is passed to save, so the vault's own document is not replaced here.
        state::Branches branches{Document(std::move(merged.document)), std::move(local), state_.remote,
                                 std::move(merged.conflicts)};
        state_.conflict = std::move(branches);
        state_.stage = "Conflict needs review";
        checkpoint(save);
        co_return;
    }
    Document result(std::move(merged.document));
    // Once the remote side is merged in, it becomes the common ancestor. The new base and the
    // merged document must be saved in one call: if a value went from A to B remotely and only the
    // base were saved, the next merge would find A locally against B in the base and take it for a
    // local edit.
    state_.base = state_.remote;
    checkpoint(save, &result);
    // The merge added nothing to the remote side, so no commit is made.
    if (json::equal(result.value(), state_.remote.value())) {
        state_.stage = "Synchronized";
        checkpoint(save);
        co_return;
    }

    if (!state_.grant)
        throw Error("Approve this device first");
    protocol::Manifest manifest;
    manifest.vault_id = state_.vault_id;
    manifest.device_id = state_.device_id;
    manifest.grant_id = state_.grant->grant.grant_id;
    manifest.commit_id = new_id();
    manifest.base_revision = state_.revision;
    manifest.parent_commit_id = state_.head_commit_id;
    manifest.epoch = state_.epoch;
    // Encryption has to come before object_id is set, because that id is the digest of the
    // encrypted bytes.
    std::vector<unsigned char> object = replication::encrypt(state_.keys.view(), manifest, result.value());
    manifest.object_id = protocol::digest(protocol::Message(object));

    // The manifest is copied here and its transcript is signed below, so every field, object_id
    // included, must be final by this point.
    protocol::SignedManifest signed_manifest{manifest, {}};
    {
        auto secret = protocol::decode<protocol::kKeySize>(state_.signing_secret.view());
        signed_manifest.signature = protocol::sign(secret.span(), manifest.transcript());
    }
    const std::string envelope = signed_manifest.to_json();
    protocol::Commit commit{manifest.commit_id,
                            manifest.base_revision,
                            manifest.epoch,
                            {manifest.object_id},
                            std::vector<unsigned char>(envelope.begin(), envelope.end())};
    // The document travels with the commit because transmit makes it the new remote and base once
    // the service accepts the commit.
    state_.outbox = state::Outbox{std::move(commit), std::move(object), std::move(result)};
    state_.stage = "Queued";
    // Saved before it is sent: a retry sends this very commit, which the service recognises by its id.
    checkpoint(save);
    // False means the commit was stale and has been dropped. Its edits are not lost: the merged
    // document was already passed to save, so the next run merges it with the newer remote side.
    if (!co_await transmit(save, token)) {
        state_.stage = "Remote changes arrived; sync again to merge";
        checkpoint(save);
    }
}

// Returns true when the commit is published or there was none to send, and false when it was stale
// and removed. Other failures throw and keep the outbox for a later attempt.
awaitable<bool> Client::transmit(const Save& save, const SecretString& token) {
    usable();
    if (!state_.outbox)
        co_return true;
    // A copy, so it stays valid when the outbox is reset.
    const protocol::Commit commit = state_.outbox->commit;
    if (commit.object_ids.size() != 1)
        throw Error("Commit receipt mismatch");

    std::optional<protocol::Receipt> receipt;
    Outcome lookup;
    try {
        // Asks for the commit first, because an earlier attempt may have succeeded with its reply
        // lost. In that case the receipt is taken from here and nothing is sent again.
        receipt = co_await transport_.json<protocol::Receipt>(
            Method::Get, vault_route(state_, "commits/" + commit.commit_id), bearer(token));
    } catch (...) {
        lookup.capture();
    }
    if (!receipt) {
        // Only an unknown commit is sent; anything else leaves the outbox for the next attempt.
        if (!lookup.http_status(404))
            std::rethrow_exception(lookup.error);
        transport::Body object{SecretBytes(state_.outbox->object.begin(), state_.outbox->object.end()),
                               false};
        // The object is uploaded before the commit that refers to it. The body is a copy, so the
        // outbox stays complete if either request fails.
        co_await transport_.request(Method::Put, vault_route(state_, "objects/" + commit.object_ids.front()),
                                    bearer(token), std::move(object));
        Outcome post;
        try {
            receipt = co_await transport_.json<protocol::Receipt>(
                Method::Post, vault_route(state_, "commits"), bearer(token), transport::JsonBody(commit));
        } catch (...) {
            post.capture();
        }
        if (!receipt) {
            // Only these two codes mean the commit can no longer fit the history. A 409 with
            // another code is rethrown and the outbox kept.
            const bool stale = post.http_status(409) &&
                               (post.http->code() == "WRONG_EPOCH" || post.http->code() == "STALE_REVISION");
            if (!stale)
                std::rethrow_exception(post.error);
            state_.outbox.reset();
            checkpoint(save);
            co_return false;
        }
    }

    // Applies to a receipt from either request. A commit built on revision 7 must have become
    // revision 8, in the epoch it was encrypted for.
    if (receipt->commit_id != commit.commit_id || receipt->revision != commit.base_revision + 1 ||
        receipt->epoch != commit.epoch)
        throw Error("Commit receipt mismatch");
    state_.revision = receipt->revision;
    state_.head_commit_id = receipt->commit_id;
    // Both sides now share the published document, so it is copied to remote and base before the
    // outbox that owns it is reset.
    state_.remote = state_.outbox->document;
    state_.base = state_.outbox->document;
    state_.outbox.reset();
    state_.stage = "Synchronized";
    checkpoint(save);
    co_return true;
}

awaitable<void> Client::pull(const Save& save, const SecretString& token) {
    usable();
    // Runs before the head is read, as the epoch and parent checks below rely on the state it
    // leaves behind.
    co_await rotation_keys(save, SecretString(token.view()));
    rotation_anchor();
    const auto head = (co_await transport_.json<Data<protocol::Head>>(
                           Method::Get, vault_route(state_, "head"), bearer(token)))
                          .data;
    // A vault without commits has no head id; the empty text matches the head_commit_id of a state
    // that has applied nothing.
    const std::string head_commit = head.commit_id.value_or("");
    // The history may only grow: with revision 12 held locally, a head at 11 is refused.
    if (head.epoch != state_.epoch || head.revision < state_.revision)
        throw Error("Sync history rolled back or key epoch changed; keep this local branch");
    // At the same revision the commit must also be the same; otherwise the service is showing a
    // different history.
    if (head.revision == state_.revision) {
        if (head_commit != state_.head_commit_id)
            throw Error("Sync head changed at a pinned revision");
        co_return;
    }

    const auto grants =
        checked_grants(state_, (co_await transport_.json<Data<std::vector<protocol::SignedGrant>>>(
                                    Method::Get, vault_route(state_, "device-grants"), bearer(token)))
                                   .data);

    for (std::size_t page_number = 0;; ++page_number) {
        if (page_number == kMaxPages)
            throw Error(kStillDownloading);
        // The position comes from state_.revision, which apply_change advances with each change,
        // so next_cursor serves only as a sign that more pages follow.
        const std::string route = vault_route(state_, "changes?epoch=" + std::to_string(state_.epoch) +
                                                          "&revision=" + std::to_string(state_.revision) +
                                                          "&limit=" + std::to_string(kMaxChangesPerPage));
        SecretBytes bytes = co_await transport_.request(Method::Get, route, bearer(token), std::nullopt);
        const protocol::Page page = parse_page(bytes);
        if (page.data.size() > kMaxChangesPerPage || page.head.epoch != state_.epoch ||
            page.head.revision < state_.revision)
            throw Error("Invalid change page");
        if (page.data.empty()) {
            if (page.head.revision != state_.revision)
                throw Error("Incomplete change page");
            throw Error(kStillDownloading);
        }
        for (const protocol::Change& change : page.data)
            co_await apply_change(save, token, grants, change);
        if (!page.next_cursor)
            co_return;
    }
}

awaitable<void> Client::apply_change(const Save& save, const SecretString& token,
                                     const std::vector<protocol::SignedGrant>& grants,
                                     const protocol::Change& change) {
    // Changes must arrive without gaps or repeats: at revision 7 only revision 8 is accepted. Its
    // epoch must be the one the known rotations give for that revision, which may be older than
    // the current epoch while catching up.
    if (change.receipt.revision != state_.revision + 1 ||
        change.receipt.epoch != epoch_at(change.receipt.revision) ||
        change.signed_envelope.size() > kMaxEnvelopeBytes)
        throw Error("Invalid change sequence");
    const std::string_view envelope(reinterpret_cast<const char*>(change.signed_envelope.data()),
                                    change.signed_envelope.size());
    const protocol::SignedManifest signed_manifest = protocol::SignedManifest::parse(envelope);
    const protocol::Manifest& manifest = signed_manifest.manifest;
    // Scope, signer and signature are checked in this order before the object is downloaded, so a
    // rejected manifest costs no transfer.
    check_scope(state_, change, manifest);
    const protocol::SignedGrant& signer = signer_of(state_, grants, manifest);
    protocol::verify(signer.grant.enrollment.signing_public_key, manifest.transcript(),
                     signed_manifest.signature);

    SecretBytes object = co_await transport_.request(
        Method::Get, vault_route(state_, "objects/" + manifest.object_id), bearer(token), std::nullopt);
    Document document;
    {
        // The inner block releases the keys as soon as the snapshot is decrypted, before the merge
        // check and the save.
        const SecretString keys = key_at(manifest.epoch);
        document = replication::decrypt(keys.view(), manifest, object);
    }
    object.wipe();
    // A snapshot must hold together as a shared document on its own before it becomes the remote side.
    merge::Merged check = merge::merge(document.value(), document.value(), document.value());
    // Only whether the merge throws matters; its result is not used and is wiped because it holds
    // a full copy of the document.
    wipe_merged(check);

    // The three fields move together and only after every check on the snapshot has passed, so a
    // rejected change leaves the previous position in memory. The base stays as it is until
    // sync_once has merged.
    state_.remote = std::move(document);
    state_.revision = change.receipt.revision;
    state_.head_commit_id = change.receipt.commit_id;
    // Checked before the save, so a history that disagrees with a rotation's parent is not stored.
    rotation_anchor();
    // Saving after each change lets an interrupted pull resume at the next revision instead of
    // starting over.
    checkpoint(save);
}

} // namespace tolvane::sync_client::client
