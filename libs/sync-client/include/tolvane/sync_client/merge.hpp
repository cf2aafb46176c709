#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/vault/records.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The shared document that devices of one sync vault exchange (the vault minus everything that belongs to
// one device), the three-way merge of such documents and the way back into this device's vault. Pure and
// synchronous: no I/O, no locking.
//
// Shared documents are value trees {"schema": 1, "hosts", "groups", "identities", "trusts", "snippets",
// "layouts"}; each record in the vault's own JSON form, each collection in ascending record-key order, so
// equal documents serialise to equal bytes. Identities and hosts carry secrets and addresses: callers wipe
// the trees (json::wipe) once done with them.
namespace tolvane::sync_client::merge {

using json::Value;

// The collections in merge order; "layouts" may be missing from a document received from elsewhere.
inline constexpr std::array<std::string_view, 6> kCollections = {"hosts",  "groups",   "identities",
                                                                 "trusts", "snippets", "layouts"};
inline constexpr std::size_t kMaxRecords = 4000;

// The conflict of a whole document whose merged records no longer hold together.
inline constexpr std::string_view kWorkspace = "workspace";
inline constexpr std::string_view kRelationships = "relationships";
inline constexpr std::string_view kCrossRecord = "Cross-record relationships";

// One conflicting record of a merge.
struct Conflict {
    std::string collection;          // a collection name, or "workspace"
    std::string id;                  // the record key, or "relationships"
    std::vector<std::string> fields; // ascending; empty for a deletion
    bool deletion = false;           // one side deleted, the other changed

    // Keys in declared order.
    template <class Str> void write(json::BasicWriter<Str>& out) const {
        out.begin_object().key("collection").string(collection).key("id").string(id).key("fields");
        out.begin_array();
        for (const auto& field : fields)
            out.string(field);
        out.end_array().key("deletion").boolean(deletion).end_object();
    }
    // Strict: unknown, repeated and missing keys are refused with the JSON reader's sentence.
    static Conflict from_json(const Value& value);

    bool operator==(const Conflict&) const = default;
};

struct Merged {
    Value document;
    std::vector<Conflict> conflicts;
};

// Records of one collection by record key, in ascending byte order. Points into the indexed document.
using Index = std::map<std::string, const Value*, std::less<>>;

// The key of a trust record: SHA-256 hex of the compact JSON array [address, port, algorithm] (a missing
// member written as null). Trusts carry no id of their own.
std::string trust_key(const Value& trust);

// The shared document of this device's vault: no device-local texts, only shared identities, no reference
// to an identity that stays here, every host at version 0. The vault's validation error passes through.
Value project(const vault::records::VaultData& data);

// "Invalid sync collection", "Sync record bound exceeded", "Record id missing", "Duplicate sync record".
Index records(const Value& document, std::string_view collection);

// The rules every shared document keeps: "Invalid sync document fields", the record readers' and the
// vault validation's sentences, "Invalid shared records".
void validate(const Value& document);

// Merges `local` and `remote` against their common `base`, record by record and field by field. A result
// that no longer validates as a whole is the local document with one "workspace" conflict.
Merged merge(const Value& base, const Value& local, const Value& remote);

// Settles one conflict of `merged` with the side `branch`; `merged` changes only on success.
void choose(Value& merged, const Value& branch, const Conflict& conflict);

// The vault that `document` makes of `current`: this device's texts and device-only identities (and the
// references to them) kept, host versions raised where content changed, new hosts at version 1.
vault::records::VaultData apply(const vault::records::VaultData& current, const Value& document);

} // namespace tolvane::sync_client::merge
