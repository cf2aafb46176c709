#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/connection_core/sftp/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tolvane::connection_core::files {

inline constexpr std::size_t kListingEntries = 2000;
inline constexpr std::size_t kListingPages = 256;
inline constexpr std::size_t kMaxFileName = 4096;

// One directory entry as the interface receives it.
struct Entry {
    std::string name;
    std::optional<std::uint64_t> size;
    bool directory = false;
    bool symlink = false;
    std::optional<std::uint32_t> modified;
    std::optional<std::uint32_t> permissions; // unchanged, file-type bits included

    static Entry from(std::string name, const sftp::Attributes& attrs);
    bool operator==(const Entry&) const = default;
};

struct Listing {
    std::vector<Entry> entries;
    bool truncated = false;
};

// The name's Unicode full default lower-case form (as UTF-8), the key names are ordered by.
std::string lower_case_key(const std::string& name);

// Whether `a` sorts before `b`: directories first, then by the lower-case forms of the names, bytewise.
bool entry_order(const Entry& a, const Entry& b);

// Stable: entries whose keys are equal keep their order.
void sort_entries(std::vector<Entry>& entries);

// Compact JSON with the keys in the interface's order, from their field lists; the page knows an entry as
// "FileEntry".
std::string to_json(const Entry& entry);
std::string to_json(const Listing& listing);
json::PageRecord page_record(std::type_identity<Listing>);

} // namespace tolvane::connection_core::files
