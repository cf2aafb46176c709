#pragma once

#include "tolvane/app/core/commands.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/sync_client/state.hpp"
#include "tolvane/sync_protocol/enrollment.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

// The application side of sync: the settings a user gives, the sync view the interface shows, and the
// operations that read and set up the sync state of the open vault.
namespace tolvane::app::sync {

// The argument of "sync_configure": a new sync vault, or (with vaultId and rootPublicKey, as a trusted
// device shows them) joining an existing one.
struct Configuration {
    std::string server;
    std::string ca_pem;
    std::string account_name;
    std::optional<std::string> vault_id;
    std::optional<std::string> root_public_key;

    // Unknown keys refused; vaultId and rootPublicKey may be missing or null.
    static Configuration read(const json::Value& value);
};
json::PageRecord page_record(std::type_identity<Configuration>);

// The argument of "sync_action", tagged by "kind" with its payload keys beside it. The payload texts are
// wiped and the flags reset when the action is released.
struct Action {
    enum class Kind {
        Password,
        Mfa,
        Refresh,
        Logout,
        Pause,
        Automatic,
        Enroll,
        Approve,
        Sync,
        // Key rotation, device removal and conflict resolution.
        Rotate,
        Revoke,
        Resolve,
    };
    Kind kind = Kind::Refresh;
    SecretString password;        // password
    SecretString method;          // mfa
    SecretString proof;           // mfa
    bool flag = false;            // pause: "paused"; automatic: "enabled"
    SecretString enrollment_json; // approve: the enrollment as "sync_pending" listed it
    SecretString compared_digest; // approve: the fingerprint the user read on the new device
    std::string device_id;        // revoke: the device to remove from the vault
    std::uint64_t index = 0;      // resolve: the saved conflict to settle
    bool remote = false;          // resolve: take the remote side
    // resolve: the vault revision the user's conflict list was read at
    std::uint64_t expected_revision = 0;

    Action() = default;
    Action(const Action&) = default;
    Action(Action&&) noexcept = default;
    Action& operator=(const Action&) = default;
    Action& operator=(Action&&) noexcept = default;
    ~Action() {
        flag = false;
        remote = false;
        index = 0;
        expected_revision = 0;
        wipe_string(device_id);
    }

    // The reader's own sentence for an unknown kind, and for a payload key that is unknown or missing
    // (kinds without a payload ignore other keys); it never quotes a payload value.
    static Action read(const json::Value& value);
};
json::PageRecord page_record(std::type_identity<Action>);

// One saved conflict as the interface lists it: the conflict's own keys, a label and short summaries of
// both sides.
struct ConflictView {
    std::string collection;
    std::string id;
    std::vector<std::string> fields;
    bool deletion = false;
    std::string label;
    std::string local_summary;
    std::string remote_summary;
};

std::vector<ConflictView> conflict_views(const sync_client::state::Branches& branches);

// The sync view: the state's settings and progress.
struct View {
    bool configured = false;
    std::string server;
    std::string account_name;
    std::string device_id;
    std::string vault_id;
    std::string root_public_key;
    bool signed_in = false;
    std::string stage;
    bool paused = false;
    bool automatic = false;
    std::uint64_t key_epoch = 0;
    std::uint64_t revision = 0;
    std::optional<std::string> enrollment_fingerprint;
    std::vector<ConflictView> conflicts;
};

// The view of `state`, or the fixed "Local only" view without one. Fails only when a saved enrollment has no
// fingerprint.
View view_of(const sync_client::state::State* state);
// The keys of View in its order, from its field list; the page knows it as "SyncView".
void write(json::BasicWriter<SecretString>& out, const View& view);
SecretString to_json(const View& view);
json::PageRecord page_record(std::type_identity<View>);

// "sync_status": the view of the open vault's sync state; nothing is sent or saved.
Awaitable<View> status(const Bridge& bridge);

// "sync_configure" without the user's click or key press in the page (Context::user_activation).
inline constexpr std::string_view kAddressNeedsUser =
    "Setting the sync service's address needs a click or key press in the app";
// "sync_action" approving a device without the user's click or key press in the page: the approval seals
// the vault's keys to the new device.
inline constexpr std::string_view kApprovalNeedsUser =
    "Approving a device needs a click or key press in the app";

// "sync_configure": a new sync state saved into the open vault, which must have none yet; nothing is sent.
Awaitable<View> configure(const Bridge& bridge, Configuration configuration);

// The vault's sync operation: under the vault mutex for its whole run, one client built from the saved
// state runs `action`, saving every step into the vault; a lock of the vault cancels it ("Vault locked; sync
// cancelled") and keeps what it saved before. Replies with the view of the final state and the snapshot.
// `automatic` runs only when the state allows an automatic run ("Automatic sync is waiting").
struct OperationResult {
    View view;
    Snapshot snapshot;
};
Awaitable<OperationResult> operation(const Bridge& bridge, Action action, bool automatic);

// The most bytes of an approval's "enrollment_json"; a longer text is refused before it is parsed.
inline constexpr std::size_t kMaxEnrollmentJson = 4096;

// "sync_pending": the enrollments awaiting approval, listed by this trusted device through the same
// operation (vault mutex, cancellation by a lock, every step saved) as a sync action, without raising the
// sync marker. Replies with the enrollments in the service's order.
Awaitable<std::vector<sync_protocol::Enrollment>> pending(const Bridge& bridge);

// "sync_action": the operation for a user action; the sync marker is raised once it ended, whatever the
// outcome. Replies with the view and the snapshot.
Awaitable<std::tuple<View, Snapshot>> action(const Bridge& bridge, Action action);

} // namespace tolvane::app::sync
