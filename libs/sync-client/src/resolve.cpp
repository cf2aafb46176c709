// Settling the conflicts a sync cycle saved, one user choice at a time. Each choice is saved at once; the
// last one writes the resolved document into the vault, and the next sync cycle publishes it.
#include "tolvane/common/error.hpp"
#include "tolvane/sync_client/client.hpp"
#include "tolvane/sync_client/merge.hpp"

namespace tolvane::sync_client::client {

using state::Branches;
using state::Document;

namespace {

// Whether the document still holds together on its own: merged with itself, as a snapshot is checked.
bool holds_together(const json::Value& document) {
    try {
        merge::Merged check = merge::merge(document, document, document);
        const bool whole = check.conflicts.empty();
        json::wipe(check.document);
        return whole;
    } catch (const Error&) {
        return false;
    }
}

} // namespace

void Client::resolve(std::size_t index, bool take_remote, const vault::records::VaultData& current,
                     const Save& save) {
    usable();
    if (!state_.conflict)
        throw Error("No saved conflicts");
    const Branches& saved = *state_.conflict;
    if (index >= saved.conflicts.size())
        throw Error("Conflict changed; reload");

    // Worked on copies: a failing choice leaves the saved conflicts as they were.
    Document resolved(saved.merged);
    merge::choose(resolved.value(), take_remote ? saved.remote.value() : saved.local.value(),
                  saved.conflicts[index]);
    std::vector<merge::Conflict> remaining = saved.conflicts;
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(index));

    if (!holds_together(resolved.value())) {
        // The choice broke relationships between records: the user picks a whole side instead.
        Branches whole{saved.local,
                       saved.local,
                       saved.remote,
                       {merge::Conflict{std::string(merge::kWorkspace),
                                        std::string(merge::kRelationships),
                                        {std::string(merge::kCrossRecord)},
                                        false}}};
        state_.conflict = std::move(whole);
        state_.stage = "Related records need a workspace choice";
        checkpoint(save);
        return;
    }
    if (!remaining.empty()) {
        state_.conflict->merged = std::move(resolved);
        state_.conflict->conflicts = std::move(remaining);
        checkpoint(save);
        return;
    }

    // Library edits made here while the conflicts waited are carried on top of the resolved document.
    Document projected(merge::project(current));
    merge::Merged remerged = merge::merge(saved.local.value(), projected.value(), resolved.value());
    Document result(std::move(remerged.document));
    if (!remerged.conflicts.empty()) {
        state_.conflict = Branches{std::move(result), std::move(projected), std::move(resolved),
                                   std::move(remerged.conflicts)};
        state_.stage = "Newer library edits need review";
        checkpoint(save);
        return;
    }
    state_.base = state_.remote;
    state_.conflict.reset();
    state_.stage = "Resolved; sync to publish";
    checkpoint(save, &result);
}

} // namespace tolvane::sync_client::client
