/*
 * Builds listing entries from SFTP attributes, puts them in display order and writes them as JSON.
 * Sorting goes through `lower_case_key`, which lower-cases a whole name with ICU and falls back to
 * the name itself when ICU cannot help, so ordering never fails for want of a case map.
 * `entry_order` applies the same rule to a single pair that `sort_entries` applies to a whole
 * vector. The JSON functions all take their fields from `ListingSchema`.
 */
#include "tolvane/connection_core/files/listing.hpp"

#include "tolvane/common/json_fields.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <unicode/ucasemap.h>

namespace tolvane::connection_core::files {

namespace {

struct CaseMapClose {
    void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};

// The root locale's mapping: no Turkish or Lithuanian special cases, whatever the process locale is.
const UCaseMap* root_case_map() {
    // Each thread opens its own map on first use and closes it when the thread ends. A failed open
    // is remembered as null for that thread, and its keys are then the plain names.
    thread_local std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, CaseMapClose> m(ucasemap_open("", 0, &status));
        if (U_FAILURE(status))
            m.reset();
        return m;
    }();
    return map.get();
}

// A listing as the interface reads it.
struct ListingSchema {
    static constexpr auto shape(std::type_identity<Entry>) {
        using json::Field;
        using json::Need;
        return json::shape("struct Entry", Field{"name", &Entry::name},
                           Field{"size", &Entry::size, Need::Optional}, Field{"directory", &Entry::directory},
                           Field{"symlink", &Entry::symlink},
                           Field{"modified", &Entry::modified, Need::Optional},
                           Field{"permissions", &Entry::permissions, Need::Optional});
    }
    static constexpr auto shape(std::type_identity<Listing>) {
        using json::Field;
        return json::shape("struct Listing", Field{"entries", &Listing::entries},
                           Field{"truncated", &Listing::truncated});
    }
    static constexpr std::string_view page_name(std::type_identity<Entry>) { return "FileEntry"; }
};

} // namespace

Entry Entry::from(std::string name, const sftp::Attributes& attrs) {
    Entry e;
    e.name = std::move(name);
    e.size = attrs.size;
    e.directory = attrs.is_directory();
    e.symlink = attrs.is_symlink();
    e.modified = attrs.mtime;
    e.permissions = attrs.permissions;
    return e;
}

// Full case mapping over the whole name, so that a character may become several ("İ") and a capital
// sigma at the end of a word becomes a final sigma.
std::string lower_case_key(const std::string& name) {
    const UCaseMap* map = root_case_map();
    if (!map || name.empty())
        return name;
    // Lower-casing can lengthen a name: "İ" takes two bytes and its lower case three. Seventeen of
    // them are 34 bytes, get a buffer of 50 and need 51, which takes the second pass.
    std::string out(name.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Reset on each pass, because ICU does nothing when handed a status that already holds a
        // failure.
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), name.data(),
                                         static_cast<int32_t>(name.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU still returns the full length needed, so the second pass has room.
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status))
            return name;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return name;
}

bool entry_order(const Entry& a, const Entry& b) {
    if (a.directory != b.directory)
        return a.directory;
    return lower_case_key(a.name) < lower_case_key(b.name);
}

void sort_entries(std::vector<Entry>& entries) {
    // The keys once per entry rather than once per comparison.
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries)
        keys.push_back(lower_case_key(e.name));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Indices are sorted so that `keys` and `entries` stay matched. Being stable, the sort leaves
    // "README" and "readme", whose keys are equal, in the order they came.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        if (entries[x].directory != entries[y].directory)
            return entries[x].directory;
        return keys[x] < keys[y];
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    // Each index occurs once in `order`, so no entry is moved from twice.
    for (auto i : order)
        sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

std::string to_json(const Entry& entry) {
    return json::record_text<ListingSchema>(entry);
}

std::string to_json(const Listing& listing) {
    std::string out;
    // Only an estimate to spare reallocations; longer names still fit, as the string grows.
    out.reserve(64 + listing.entries.size() * 96);
    json::Writer w(out);
    json::write_record<ListingSchema>(w, listing);
    return out;
}

json::PageRecord page_record(std::type_identity<Listing>) {
    return json::PageRecord::of<ListingSchema, Listing>();
}

} // namespace tolvane::connection_core::files
