/*
 * Turns the saved sync state into the view that the page shows and writes it as JSON. view_of
 * copies settings and progress and, when a conflict is saved, has conflict_views build one row per
 * conflict. For each row, summarize looks the record up in the local and the remote document and
 * writes a short text that leaves credentials out and is cut to a fixed length. ViewSchema then
 * gives the keys and their order for both the JSON and the page record. Nothing here changes the
 * state.
 */
#include "tolvane/app/sync/sync.hpp"
#include "tolvane/common/format.hpp"
#include "tolvane/common/json_fields.hpp"
#include "tolvane/common/text.hpp"

#include <array>
#include <string_view>

namespace tolvane::app::sync {

namespace {

using json::Value;
using sync_client::merge::Conflict;
using sync_client::state::State;

constexpr std::size_t kMaxCleanCharacters = 160;
constexpr std::size_t kMaxSummaryCharacters = 480;

// The first `max` characters of `s`, never splitting one.
std::string first_characters(std::string_view s, std::size_t max) {
    std::size_t pos = 0;
    // pos moves on by a whole character each round, so 160 characters of two bytes each give 320
    // bytes; text that does not decode ends the loop early.
    for (std::size_t count = 0; count < max && pos < s.size(); ++count)
        if (!text::next_scalar(s, pos))
            break;
    return std::string(s.substr(0, pos));
}

// Record texts shown in a summary: no control characters (line breaks included), at most 160 characters.
std::string cleaned(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        const std::size_t start = pos;
        auto c = text::next_scalar(s, pos);
        if (!c) {
            // A byte that does not decode is copied as it is, and stepping one byte on from start
            // keeps the loop from stalling on it.
            out.push_back(s[start]);
            pos = start + 1;
        } else if (!text::is_control(*c)) {
            out.append(s.substr(start, pos - start));
        }
    }
    // Cut after the control characters are gone, so they do not use up the limit.
    return first_characters(out, kMaxCleanCharacters);
}

std::size_t count_of(const Value& document, std::string_view collection) {
    const auto it = document.is_object() ? document.find(collection) : document.end();
    return it != document.end() && it->is_array() ? it->size() : 0;
}

// Returns a pointer into `document`, so it is good only while that document lives; null when the
// collection or the record is missing.
const Value* find_record(const Value& document, const Conflict& conflict) {
    const auto items = document.is_object() ? document.find(conflict.collection) : document.end();
    if (items == document.end() || !items->is_array())
        return nullptr;
    const bool trusts = conflict.collection == "trusts";
    for (const Value& record : *items) {
        if (trusts ? sync_client::merge::trust_key(record) == conflict.id
                   : record.is_object() && record.contains("id") && record["id"] == conflict.id)
            return &record;
    }
    return nullptr;
}

std::string record_label(const Value& record) {
    // The first of the three that is a string wins, even an empty one; the caller has checked that
    // the record is an object.
    for (std::string_view field : {"label", "name", "address"}) {
        const auto it = record.find(field);
        if (it != record.end() && it->is_string())
            return cleaned(it->get_ref<const std::string&>());
    }
    return "Saved record";
}

std::string value_text(const Value& value) {
    return cleaned(value.is_string() ? value.get_ref<const std::string&>() : json::dump(value));
}

struct Summary {
    std::string label;
    std::string text;
};

// A workspace conflict is about the records as a whole, so it gets counts instead of a lookup,
// such as "2 hosts, 0 groups, 5 saved commands".
Summary summarize(const Value& branch, const Conflict& conflict) {
    if (conflict.collection == sync_client::merge::kWorkspace)
        return {"Related records", format("{} hosts, {} groups, {} saved commands", count_of(branch, "hosts"),
                                          count_of(branch, "groups"), count_of(branch, "snippets"))};
    const Value* record = find_record(branch, conflict);
    if (record == nullptr || !record->is_object())
        return {"Deleted record", "Deleted"};

    static const std::vector<std::string> kDeletionFields = {"label", "name", "address"};
    const auto& fields = conflict.deletion ? kDeletionFields : conflict.fields;
    std::string items;
    // Follows the listed order. A field that this side lacks is skipped, so a value present on one
    // side only shows up in that side's summary. The credential names are tested first, which
    // keeps their values from being looked up.
    for (const std::string& field : fields) {
        std::string item;
        // Credentials are named, never shown.
        if (field == "keyPassphrase" || field == "secret" || field == "syncState")
            item = field + ": hidden saved credential";
        else if (const auto it = record->find(field); it != record->end())
            item = field + ": " + value_text(*it);
        else
            continue;
        if (!items.empty())
            items += "; ";
        items += item;
    }
    // With three fields whose values fill 160 characters each, "label: ", "name: " and "address: "
    // bring the text to 502 and two separators to 506, so the last 26 characters are cut.
    return {record_label(*record), first_characters(items, kMaxSummaryCharacters)};
}

struct ViewSchema {
    static constexpr auto shape(std::type_identity<ConflictView>) {
        using json::Field;
        return json::shape("struct ConflictView", Field{"collection", &ConflictView::collection},
                           Field{"id", &ConflictView::id}, Field{"fields", &ConflictView::fields},
                           Field{"deletion", &ConflictView::deletion}, Field{"label", &ConflictView::label},
                           Field{"localSummary", &ConflictView::local_summary},
                           Field{"remoteSummary", &ConflictView::remote_summary});
    }
    static constexpr auto shape(std::type_identity<View>) {
        using json::Field;
        return json::shape(
            "struct View", Field{"configured", &View::configured}, Field{"server", &View::server},
            Field{"accountName", &View::account_name}, Field{"deviceId", &View::device_id},
            Field{"vaultId", &View::vault_id}, Field{"rootPublicKey", &View::root_public_key},
            Field{"signedIn", &View::signed_in}, Field{"stage", &View::stage}, Field{"paused", &View::paused},
            Field{"automatic", &View::automatic}, Field{"keyEpoch", &View::key_epoch},
            Field{"revision", &View::revision},
            Field{"enrollmentFingerprint", &View::enrollment_fingerprint, json::Need::Optional},
            Field{"conflicts", &View::conflicts});
    }
    static constexpr std::string_view page_name(std::type_identity<View>) { return "SyncView"; }
};

} // namespace

std::vector<ConflictView> conflict_views(const sync_client::state::Branches& branches) {
    std::vector<ConflictView> rows;
    rows.reserve(branches.conflicts.size());
    for (const Conflict& conflict : branches.conflicts) {
        // The row's label comes from the local side and the remote label is dropped, so a record
        // deleted here is labelled "Deleted record" even if the remote side still has its name.
        // Rows keep the order of the saved conflicts.
        Summary local = summarize(branches.local.value(), conflict);
        Summary remote = summarize(branches.remote.value(), conflict);
        rows.push_back({conflict.collection, conflict.id, conflict.fields, conflict.deletion,
                        std::move(local.label), std::move(local.text), std::move(remote.text)});
    }
    return rows;
}

View view_of(const State* state) {
    if (state == nullptr) {
        View local;
        local.stage = "Local only";
        local.paused = true;
        local.key_epoch = 1;
        return local;
    }
    // The fingerprint first: the view fails as a whole when it cannot be computed.
    std::optional<std::string> fingerprint;
    if (state->enrollment)
        fingerprint = state->enrollment->digest();
    // Filled by position: the values must stay in the order of View's members, and two swapped
    // strings or flags would still compile.
    View out{true,
             state->server,
             state->account_name,
             state->device_id,
             state->vault_id,
             state->root_public_key,
             state->tokens.has_value(),
             state->stage,
             state->paused,
             state->automatic,
             state->epoch,
             state->revision,
             std::move(fingerprint),
             {}};
    if (state->conflict)
        out.conflicts = conflict_views(*state->conflict);
    return out;
}

void write(json::BasicWriter<SecretString>& out, const View& view) {
    json::write_record<ViewSchema>(out, view);
}

SecretString to_json(const View& view) {
    SecretString out;
    json::BasicWriter<SecretString> writer(out);
    write(writer, view);
    return out;
}

json::PageRecord page_record(std::type_identity<View>) {
    return json::PageRecord::of<ViewSchema, View>();
}

} // namespace tolvane::app::sync
