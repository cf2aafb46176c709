/*
 * Exports the vault's hosts as text, previews hosts found in a given source text, and appends the
 * rows a user selects. A preview carries the snapshot's revision and its rows in order; an import
 * passes a revision and row indexes, and the source is parsed again instead of the earlier rows
 * being trusted. Both paths use the same duplicate test against hosts with their group settings
 * applied. Parsing for a preview and building the export text run on the blocking pool, while an
 * import goes through the bridge's mutate_at.
 */
#include "tolvane/app/vault/imports.hpp"

#include "bodies.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json_fields.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace tolvane::app::imports {

namespace portable = vault::portable;
namespace records = vault::records;

namespace {

// Folds only ASCII letters, independent of locale; other bytes have to match exactly.
bool same_address(std::string_view a, std::string_view b) noexcept {
    auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// insert reports false for an index already seen, so a selection such as 3, 5, 3 is refused at the
// second 3.
void refuse_repeats(const std::vector<std::uint64_t>& selected) {
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(selected.size());
    for (std::uint64_t index : selected)
        if (!seen.insert(index).second)
            throw Error("Repeated import selection");
}

Awaitable<SecretString> export_from(Bridge self) {
    // Declared outside the block so the clone outlives the guard, which is released at the closing
    // brace before the slow work starts.
    std::optional<records::VaultData> copy;
    {
        auto held = co_await self.guard();
        copy = held.open().data().clone();
    }
    // The text is built with no lock held; the copy wipes itself when the job ends.
    auto job = [copy = std::move(*copy)] {
        return portable::export_hosts(copy);
    };
    co_return co_await async::run_blocking(self.blocking_pool(), std::move(job));
}

Awaitable<Preview> preview_from(Bridge self, std::string source, std::string format) {
    auto taking = self.snapshot();
    Snapshot snapshot = co_await std::move(taking);
    auto job = [snapshot = std::move(snapshot), source = std::move(source), format = std::move(format)] {
        return preview(snapshot, source, format);
    };
    co_return co_await async::run_blocking(self.blocking_pool(), std::move(job));
}

Awaitable<Snapshot> import_into(Bridge self, std::string source, std::string format,
                                std::vector<std::uint64_t> selected, std::uint64_t revision) {
    // Checked before the vault lock: an empty or oversized selection is refused even while locked.
    if (selected.empty() || selected.size() > kMaxSelection)
        throw Error("Select 1–2000 hosts");
    // The edit owns its source, format and selection, because it runs later, inside mutate_at,
    // when the caller's arguments may be gone.
    auto edit = [source = std::move(source), format = std::move(format),
                 selected = std::move(selected)](records::VaultData& copy) {
        append_selected(copy, source, format, selected);
    };
    auto saving = self.mutate_at(revision, std::move(edit));
    co_return co_await std::move(saving);
}

} // namespace

// Label and username have to match exactly, the address without regard to ASCII case, and a
// missing port counts as 22. So "Example.com" without a port equals "example.com" on port 22 if
// label and username agree, while the same endpoint under another label is a different host.
bool duplicate(const records::Host& row, const records::List<records::Host>& existing) {
    const std::uint16_t row_port = row.port.value_or(22);
    return std::any_of(existing.begin(), existing.end(), [&](const records::Host& saved) {
        return saved.label.view() == row.label.view() &&
               same_address(saved.address.view(), row.address.view()) &&
               saved.port.value_or(22) == row_port && saved.username.view() == row.username.view();
    });
}

Preview preview(const Snapshot& snapshot, std::string_view source, std::string_view format) {
    // Saved hosts are compared with their group settings applied, since a port or username may
    // come from the group and not from the host's own record.
    auto existing = portable::effective_hosts(snapshot.hosts, snapshot.groups);
    Preview out{snapshot.revision, portable::preview(source, format)};
    for (auto& entry : out.entries)
        if (duplicate(entry.host, existing))
            entry.blocked = "This host is already in your library";
    return out;
}

void append_selected(records::VaultData& document, std::string_view source, std::string_view format,
                     const std::vector<std::uint64_t>& selected) {
    auto existing = portable::effective_hosts(document.hosts, document.groups);
    auto rows = portable::preview(source, format);
    refuse_repeats(selected);
    // Checked for the whole selection before the first row is added. Repeats were refused just
    // above, so selected.size() is the true number of new hosts.
    if (selected.size() + document.hosts.size() > records::kMaxHosts)
        throw Error("Vault host limit exceeded");
    // Rows are added as they pass, so a later failure throws with earlier ones already in the
    // document; the caller must then discard that document. Hosts are appended in the order of the
    // selection, not of the source.
    for (std::uint64_t index : selected) {
        // Indexes are zero-based: with 3 rows, 2 is the last valid one and 3 is refused.
        if (index >= rows.size())
            throw Error("Import selection changed; preview again");
        const portable::Entry& row = rows[index];
        if (row.blocked)
            throw Error("Selected host has unsupported settings");
        // Tested again here, because blocked comes from a fresh parse that knows nothing of the
        // saved hosts.
        if (duplicate(row.host, existing))
            throw Error("Host already exists; preview again");
        records::Host host = row.host.clone();
        // A new id and a first version make the row a separate record, whatever the parsed host
        // held in those fields.
        host.id = records::Text(std::string_view(records::new_id()));
        host.version = 1;
        // Also joins the comparison list, so two selected rows describing the same host collide:
        // the first is added and the second throws.
        existing.push_back(host.clone());
        document.hosts.push_back(std::move(host));
    }
}

namespace {

// The preview as the page reads it; its rows are written from the vault's list of a row.
struct PreviewSchema {
    static constexpr auto shape(std::type_identity<Preview>) {
        using json::Field;
        return json::shape("struct Preview", Field{"revision", &Preview::revision},
                           Field{"entries", &Preview::entries});
    }
    static constexpr std::string_view page_name(std::type_identity<Preview>) { return "ImportPreview"; }
};

} // namespace

SecretString to_json(const Preview& preview) {
    return json::record_text<PreviewSchema, SecretString>(preview);
}

json::PageRecord page_record(std::type_identity<Preview>) {
    return json::PageRecord::of<PreviewSchema, Preview>();
}

// The public functions are plain calls that hand a copy of the bridge to a coroutine taking it by
// value, so the coroutine does not depend on the caller's reference staying alive.
Awaitable<SecretString> export_hosts(const Bridge& bridge) {
    return export_from(bridge);
}

Awaitable<Preview> preview_import(const Bridge& bridge, std::string source, std::string format) {
    return preview_from(bridge, std::move(source), std::move(format));
}

Awaitable<Snapshot> import_hosts(const Bridge& bridge, std::string source, std::string format,
                                 std::vector<std::uint64_t> selected, std::uint64_t revision) {
    return import_into(bridge, std::move(source), std::move(format), std::move(selected), revision);
}

} // namespace tolvane::app::imports

namespace tolvane::app::bodies {

Awaitable<SecretString> vault_export_hosts(const Context& context) {
    auto exporting = imports::export_hosts(*context.bridge);
    co_return co_await std::move(exporting);
}

Awaitable<imports::Preview> vault_preview_import(const Context& context, std::string source,
                                                 std::string format) {
    auto previewing = imports::preview_import(*context.bridge, std::move(source), std::move(format));
    imports::Preview preview = co_await std::move(previewing);
    co_return preview;
}

Awaitable<Snapshot> vault_import_hosts(const Context& context, std::string source, std::string format,
                                       std::vector<std::uint64_t> selected, std::uint64_t revision) {
    auto importing = imports::import_hosts(*context.bridge, std::move(source), std::move(format),
                                           std::move(selected), revision);
    Snapshot snapshot = co_await std::move(importing);
    co_return snapshot;
}

} // namespace tolvane::app::bodies
