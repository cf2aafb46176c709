#pragma once

#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/snapshot.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/vault/portable.hpp"
#include "tolvane/vault/records.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Host import and export between the open vault and text the interface reads or saves. Import is two
// steps: the preview names the vault revision it read, and the import passes the same text, format and
// revision, reads the text again and refuses selections that no longer fit it.
namespace tolvane::app::imports {

// At most this many rows are imported in one call.
inline constexpr std::size_t kMaxSelection = 2000;

// The reply of a preview: the revision it was made at and the candidate rows, whose positions are the
// selection indices.
struct Preview {
    std::uint64_t revision = 0;
    std::vector<vault::portable::Entry> entries;
};

SecretString to_json(const Preview& preview);
json::PageRecord page_record(std::type_identity<Preview>);

// Whether `row` matches one of `existing` (saved hosts in their effective form): same label and username
// byte for byte, same address without regard to ASCII case, same port with an absent port counted as 22.
bool duplicate(const vault::records::Host& row, const vault::records::List<vault::records::Host>& existing);

// The preview over a snapshot's hosts and groups; rows that duplicate a saved host are blocked with
// "This host is already in your library". Pure; the command runs it on the blocking pool.
Preview preview(const Snapshot& snapshot, std::string_view source, std::string_view format);

// Appends the selected rows of `source` to `document` (the copy inside the edit frame), in the order
// given, each with a fresh id and version 1. Throws the first refusal; the copy is then dropped.
void append_selected(vault::records::VaultData& document, std::string_view source, std::string_view format,
                     const std::vector<std::uint64_t>& selected);

// The Bridge operations behind the commands.
Awaitable<SecretString> export_hosts(const Bridge& bridge);
Awaitable<Preview> preview_import(const Bridge& bridge, std::string source, std::string format);
Awaitable<Snapshot> import_hosts(const Bridge& bridge, std::string source, std::string format,
                                 std::vector<std::uint64_t> selected, std::uint64_t revision);

} // namespace tolvane::app::imports
