#pragma once

#include "tolvane/app/core/commands.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/vault/crypto.hpp"
#include "tolvane/vault/records.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

// Recovery copies of the remote-file editor's unsaved documents. The stored set is the vault document's
// "editorDrafts" text; a set that could not be stored stays sealed in memory (PendingDrafts) until a later
// change stores one, or the process ends.
namespace tolvane::app {

class Unlocked;

namespace editor_drafts {

using Text = vault::records::Text;

inline constexpr std::size_t kMaxDrafts = 12;
inline constexpr std::size_t kMaxKeyBytes = 4096;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxAddressBytes = 253;
inline constexpr std::size_t kMaxNameBytes = 128; // hostId, hostLabel, username, revision
inline constexpr std::size_t kMaxTextBytes = 1'048'576;
// The encoded set inside the vault document, and sealed in memory.
inline constexpr std::size_t kMaxStoredBytes = vault::records::kMaxEditorDraftsBytes;
inline constexpr std::size_t kMaxPendingBytes = vault::crypto::kMaxLocalBlobData;
// Seals and opens the pending set; fixed forever.
inline constexpr std::string_view kPurpose = "tolvane/editor-drafts/v1";

// One editor document's unsaved edit. Every text wipes itself when released.
struct Draft {
    Text key; // the document's identity within a set, opaque here
    std::optional<Text> host_id;
    Text host_label;
    Text address;
    std::uint16_t port = 0;
    Text username;
    Text path;
    Text text;      // the edited content
    Text base_text; // the server content the edit started from
    Text revision;  // the remote text revision of base_text

    // Throws the first broken rule's sentence.
    void validate() const;
    // Exactly the ten keys ("hostId" may be missing or null); the JSON reader's sentences.
    static Draft read(const json::Value& value);

    bool operator==(const Draft&) const = default;
};
json::PageRecord page_record(std::type_identity<Draft>);

// An ordered set of drafts; its storage is zeroed when released.
using Drafts = vault::records::List<Draft>;

// The compact JSON form: the ten keys in order, "hostId" null when absent.
void write(json::BasicWriter<SecretString>& out, const Draft& draft);

// At most twelve drafts, each valid, keys pairwise different; throws the first failing sentence.
void validate_drafts(const Drafts& drafts);
// The key rule of "editor_draft_remove": "Invalid editor draft metadata".
void validate_key(std::string_view key);

// The encoded set: the compact JSON array, or the empty text for no drafts. More than `bound` bytes:
// "Editor draft recovery exceeds its size limit".
SecretString encode_bound(const Drafts& drafts, std::size_t bound);
// Reads an encoded set back and validates it.
Drafts decode_bound(std::string_view text, std::size_t bound);

// The set sealed in memory while the latest accepted set is not in the vault file. Guarded by the Bridge's
// pending-drafts mutex. `poisoned` is set when an unexpected failure left a change half-way; every draft
// operation then fails and the quit guard counts it as pending.
struct PendingDrafts {
    std::optional<vault::crypto::LocalBlob> blob;
    bool poisoned = false;

    bool pending() const noexcept { return blob.has_value() || poisoned; }
};

// The current set: the pending one when sealed by this vault, else the stored one. A blob of another vault
// is dropped on the way.
Drafts effective_drafts(const Unlocked& vault, std::optional<vault::crypto::LocalBlob>& slot);

// The reply of "editor_drafts_list": "durable" is false when the drafts exist only in this process.
struct DraftSnapshot {
    Drafts drafts;
    bool durable = true;

    SecretString to_json() const;
};
json::PageRecord page_record(std::type_identity<DraftSnapshot>);

// A change of the current set, applied on a copy inside the vault mutex.
using Change = std::function<void(Drafts&)>;

} // namespace editor_drafts
} // namespace tolvane::app
