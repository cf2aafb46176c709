/*
 * Turns jobs into records and records into JSON, and keeps the saved history within its limits. A
 * save runs through merge, which decodes the old text, folds the live records in, and writes the
 * list again until it fits. Reading goes through decode, which checks each record and settles the
 * states of work that was still open when it was saved. The saved text and the replies to the page
 * share one schema, so a change to JobSchema reaches both. Nothing here keeps state or takes a
 * lock; callers pass in text and records they own.
 */
#include "tolvane/app/agents/agent_history.hpp"

#include "job_schema.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

#include <algorithm>

namespace tolvane::app::agents {

namespace {

// Run on reading, because later code picks its branch by comparing state strings and an unknown
// one would match none of them.
void check_state(std::string_view state) {
    if (!states::is_known(state))
        throw Error("unknown job state");
}

void check_origin(std::string_view origin) {
    if (origin != "agent" && origin != "user")
        throw Error(json::unknown_variant_message(origin, {"agent", "user"}));
}

const char* const kUnreadable = "Saved activity is unreadable; clear its history to start again";

} // namespace

// The cast copies just the JobFields part of the job, so what Job adds on top of it stays out of
// the record.
Record Record::from(const Job& job) {
    return Record{static_cast<const JobFields&>(job), false, std::string(origin_name(job.origin))};
}

// Throws on an unknown state or origin; inside decode, one such record makes the whole history
// unreadable.
Record Record::read(const json::Value& value) {
    Record out = json::read_record<JobSchema, Record>(value);
    check_state(out.state);
    check_origin(out.origin);
    return out;
}

// Defined in this source file, so another source file can use only the writer types instantiated
// below; a new one needs its own line there. The TreeWriter of to_value is instantiated by its use
// here.
template <class Out> void write(Out& out, const Record& record) {
    json::write_record<JobSchema>(out, record);
}
template void write(json::BasicWriter<std::string>&, const Record&);
template void write(json::BasicWriter<SecretString>&, const Record&);

std::string to_json(const Record& record) {
    std::string out;
    json::Writer writer(out);
    write(writer, record);
    return out;
}

json::Value to_value(const Record& record) {
    json::Value out;
    json::TreeWriter writer(out);
    write(writer, record);
    return out;
}

std::vector<Record> decode(std::string_view saved) {
    // The limits here and in merge agree: exactly the limit passes in both, so text that merge
    // returns is never refused here for its size or record count.
    if (saved.size() > kMaxHistoryBytes)
        throw Error("Saved activity exceeds its size limit");
    if (saved.empty())
        return {};
    std::vector<Record> records;
    // Declared outside the try block so that both the failure path and the normal path can wipe
    // it.
    json::Value tree;
    try {
        tree = json::parse(saved);
        for (const auto& item : json::read_array(tree))
            records.push_back(Record::read(item));
    } catch (const Error& e) {
        json::wipe(tree);
        throw Error(kUnreadable, e);
    }
    json::wipe(tree); // command output may hold secrets
    // Outside the try block, so the caller sees this message and not the general one about
    // unreadable activity.
    if (records.size() > kMaxHistoryRecords)
        throw Error("Saved activity exceeds its record limit");
    for (auto& record : records) {
        record.historical = true;
        // A saved pending request never started, so it can be called cancelled; a running one may
        // have finished on the host, so its outcome is unknown.
        if (record.state == states::kPending) {
            record.state = states::kCancelled;
        } else if (record.state == states::kRunning) {
            record.state = states::kUnknown;
            record.error = std::string(kSavedBeforeResult);
        }
    }
    return records;
}

namespace {

// Cuts both streams to the saved limit on a character boundary; a cut marks the result truncated.
void cap_streams(Execution& result) {
    bool cut = false;
    for (std::string* stream : {&result.stdout_text, &result.stderr_text}) {
        if (stream->size() > kMaxSavedStreamBytes) {
            stream->resize(text::truncate_utf8(*stream, kMaxSavedStreamBytes).size());
            cut = true;
        }
    }
    // The mark is only ever set here: a result already truncated earlier keeps it even when both
    // streams fit.
    if (cut)
        result.truncated = true;
}

SecretString write_list(const std::vector<Record>& records) {
    SecretString out;
    json::BasicWriter<SecretString> writer(out);
    writer.begin_array();
    for (const auto& record : records)
        write(writer, record);
    writer.end_array();
    return out;
}

} // namespace

// Saved text that cannot be decoded throws, so a save never replaces an unreadable history; an
// empty `saved` starts a new one. With A and B saved and B and C incoming, B leaves the saved
// list, and the result before sorting is A, B, C with B as it came in.
SecretString merge(std::string_view saved, std::vector<Record> incoming) {
    std::vector<Record> saved_records = decode(saved);
    // The incoming records are the live jobs in the order they were created, so among records created in
    // the same second they set the order; records only the history still holds came before them. Placing
    // an incoming record where the history had it instead would put a record the limits had dropped, and
    // that a later save brings back, after newer ones, and the limits would then drop a newer record first.
    std::vector<Record> merged;
    for (auto& record : incoming) {
        if (record.result)
            cap_streams(*record.result);
        auto earlier =
            std::find_if(merged.begin(), merged.end(), [&](const Record& r) { return r.id == record.id; });
        auto same = std::find_if(saved_records.begin(), saved_records.end(),
                                 [&](const Record& r) { return r.id == record.id; });
        // A record without a result takes the one known for its id, so saving a job again does not
        // lose output. This has to come before the erase below, which destroys the saved record.
        if (!record.result && earlier != merged.end())
            record.result = std::move(earlier->result);
        else if (!record.result && same != saved_records.end())
            record.result = std::move(same->result);
        if (same != saved_records.end())
            saved_records.erase(same);
        // An id that comes twice keeps its first place but takes the later record's contents, so
        // the list holds it once.
        if (earlier != merged.end())
            *earlier = std::move(record);
        else
            merged.push_back(std::move(record));
    }
    std::vector<Record> list = std::move(saved_records);
    std::move(merged.begin(), merged.end(), std::back_inserter(list));
    // Must be stable: created_at counts whole seconds, and ties have to keep the order built
    // above.
    std::stable_sort(list.begin(), list.end(),
                     [](const Record& a, const Record& b) { return a.created_at < b.created_at; });
    // Each pass writes the whole list again, since the size is known only from the text, then
    // drops the oldest finished record. With an active record from second 10 and finished ones
    // from 20 and 30, the one from 20 goes first. Active records are never dropped; if they alone
    // exceed a limit, the save fails.
    while (true) {
        SecretString text = write_list(list);
        if (list.size() <= kMaxHistoryRecords && text.size() <= kMaxHistoryBytes)
            return text;
        auto finished =
            std::find_if(list.begin(), list.end(), [](const Record& r) { return !is_active(r.state); });
        if (finished == list.end())
            throw Error("Active requests exceed the saved history limit");
        list.erase(finished);
    }
}

// Empties the two streams but keeps the result, so the exit status and the truncation mark still
// reach the page.
void strip_output(Record& record) {
    if (record.result) {
        record.result->stdout_text.clear();
        record.result->stderr_text.clear();
    }
}

std::string to_json(const AgentStatus& status) {
    return json::record_text<JobSchema>(status);
}

std::string to_json(const Activity& activity) {
    return json::record_text<JobSchema>(activity);
}

SecretString to_json(const AgentConnection& connection) {
    // The token is written straight into a wiping buffer: it is a credential of the endpoint.
    return json::record_text<JobSchema, SecretString>(connection);
}

// The argument carries no data; its type alone selects the overload.
json::PageRecord page_record(std::type_identity<Record>) {
    return json::PageRecord::of<JobSchema, Record>();
}
json::PageRecord page_record(std::type_identity<AgentStatus>) {
    return json::PageRecord::of<JobSchema, AgentStatus>();
}
json::PageRecord page_record(std::type_identity<Activity>) {
    return json::PageRecord::of<JobSchema, Activity>();
}
json::PageRecord page_record(std::type_identity<AgentConnection>) {
    return json::PageRecord::of<JobSchema, AgentConnection>();
}

} // namespace tolvane::app::agents
