/*
 * Builds records and whole shared documents from small numbers and labels, with equal arguments
 * giving equal records, so a test states just what it varies. A test puts the records into a
 * VaultData, `shared` projects that to JSON, and `record` finds one entry in the JSON to edit or
 * check.
 */
#pragma once

// Small vault documents for the merge and state tests: valid records with readable differences.

#include "tolvane/common/json.hpp"
#include "tolvane/sync_client/merge.hpp"
#include "tolvane/vault/records.hpp"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolvane::sync_client::test {

namespace records = vault::records;
using json::Value;
using records::Text;

// The identifier numbered n: 32 lowercase hex digits.
inline std::string id(unsigned n) {
    // 32 digits and the closing zero byte. The digits are hexadecimal, so id(30) ends in 1e.
    char out[33];
    std::snprintf(out, sizeof out, "%032x", n);
    return out;
}

inline records::Host host(unsigned n, std::string_view label, std::uint64_t version = 1) {
    records::Host h;
    h.id = Text(id(n));
    h.version = version;
    h.label = Text(label);
    h.address = Text("10.0.0." + std::to_string(n % 250 + 1));
    h.username = Text("deploy");
    return h;
}

inline records::Group group(unsigned n, std::string_view label) {
    records::Group g;
    g.id = Text(id(n));
    g.label = Text(label);
    return g;
}

// `shared` becomes sync_secret, the flag that decides whether projection carries this identity or
// keeps it on the device.
inline records::Identity identity(unsigned n, std::string_view secret, bool shared) {
    records::Identity i;
    i.id = Text(id(n));
    i.name = Text("key " + std::to_string(n));
    i.kind = Text("password");
    i.secret = Text(secret);
    i.sync_secret = shared;
    return i;
}

inline records::Trust trust(std::string_view address, std::uint16_t port, std::string_view algorithm,
                            std::string_view fingerprint) {
    records::Trust t;
    t.address = Text(address);
    t.port = port;
    t.algorithm = Text(algorithm);
    t.fingerprint = Text(fingerprint);
    return t;
}

inline records::WorkspaceTemplate layout(unsigned n, std::string_view label, unsigned tabs,
                                         std::uint64_t active = 0) {
    records::WorkspaceTemplate l;
    l.id = Text(id(n));
    l.label = Text(label);
    // Tab ids count up from 900 and do not depend on n, so two layouts made here have the same
    // leading tabs.
    for (unsigned t = 0; t < tabs; ++t)
        l.tabs.push_back(records::WorkspaceTab{Text(id(900 + t)), Text("tab " + std::to_string(t))});
    l.active_tab = active;
    l.orientation = Text("columns");
    l.ratio = 50;
    return l;
}

// The shared document of `data`.
inline Value shared(const records::VaultData& data) {
    return merge::project(data);
}

// The collection's record with key `key` in a shared document (throws when missing).
inline Value& record(Value& document, std::string_view collection, std::string_view key) {
    // A trust has no id of its own, so its key is computed for the comparison. The result refers
    // into `document`: assigning through it edits that document.
    for (Value& item : document[std::string(collection)])
        if ((collection == "trusts" ? merge::trust_key(item) : item["id"].get<std::string>()) == key)
            return item;
    throw std::out_of_range("no record " + std::string(key));
}

} // namespace tolvane::sync_client::test
