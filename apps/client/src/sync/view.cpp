#include "tolvane/app/sync/sync.hpp"
#include "tolvane/common/format.hpp"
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
            out.push_back(s[start]);
            pos = start + 1;
        } else if (!text::is_control(*c)) {
            out.append(s.substr(start, pos - start));
        }
    }
    return first_characters(out, kMaxCleanCharacters);
}

std::size_t count_of(const Value& document, std::string_view collection) {
    const auto it = document.is_object() ? document.find(collection) : document.end();
    return it != document.end() && it->is_array() ? it->size() : 0;
}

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
    return {record_label(*record), first_characters(items, kMaxSummaryCharacters)};
}

void write_conflicts(json::BasicWriter<SecretString>& out, const State& state) {
    out.begin_array();
    if (state.conflict) {
        for (const ConflictView& row : conflict_views(*state.conflict)) {
            const Conflict& c = row.conflict;
            out.begin_object().key("collection").string(c.collection).key("id").string(c.id).key("fields");
            out.begin_array();
            for (const auto& field : c.fields)
                out.string(field);
            out.end_array().key("deletion").boolean(c.deletion);
            out.key("label").string(row.label).key("localSummary").string(row.local_summary);
            out.key("remoteSummary").string(row.remote_summary).end_object();
        }
    }
    out.end_array();
}

} // namespace

std::vector<ConflictView> conflict_views(const sync_client::state::Branches& branches) {
    std::vector<ConflictView> rows;
    rows.reserve(branches.conflicts.size());
    for (const Conflict& conflict : branches.conflicts) {
        Summary local = summarize(branches.local.value(), conflict);
        Summary remote = summarize(branches.remote.value(), conflict);
        rows.push_back({conflict, std::move(local.label), std::move(local.text), std::move(remote.text)});
    }
    return rows;
}

void write_view(json::BasicWriter<SecretString>& out, const State* state) {
    out.begin_object();
    if (state == nullptr) {
        out.key("configured").boolean(false).key("server").string("").key("accountName").string("");
        out.key("deviceId").string("").key("vaultId").string("").key("rootPublicKey").string("");
        out.key("signedIn").boolean(false).key("stage").string("Local only").key("paused").boolean(true);
        out.key("automatic").boolean(false).key("keyEpoch").unsigned_int(1).key("revision").unsigned_int(0);
        out.key("enrollmentFingerprint").null().key("conflicts").begin_array().end_array();
        out.end_object();
        return;
    }
    // The fingerprint first: the view fails as a whole when it cannot be computed.
    std::optional<std::string> fingerprint;
    if (state->enrollment)
        fingerprint = state->enrollment->digest();
    out.key("configured").boolean(true).key("server").string(state->server);
    out.key("accountName").string(state->account_name).key("deviceId").string(state->device_id);
    out.key("vaultId").string(state->vault_id).key("rootPublicKey").string(state->root_public_key);
    out.key("signedIn").boolean(state->tokens.has_value()).key("stage").string(state->stage);
    out.key("paused").boolean(state->paused).key("automatic").boolean(state->automatic);
    out.key("keyEpoch").unsigned_int(state->epoch).key("revision").unsigned_int(state->revision);
    out.key("enrollmentFingerprint").optional_string(fingerprint).key("conflicts");
    write_conflicts(out, *state);
    out.end_object();
}

SecretString view(const State* state) {
    SecretString out;
    json::BasicWriter<SecretString> writer(out);
    write_view(writer, state);
    return out;
}

} // namespace tolvane::app::sync
