// The agent's records: the job model's JSON and readers, the saved history's decode and merge with their
// limits, and the memory budget of job output.
#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/agent_history.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/testing/errors.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tolvane;
using namespace tolvane::app::agents;

using tolvane::testing::error_of;

namespace {

// Pins down the history's rules with small records made by a few helpers, most of them told apart
// only by number, time and state. The merge tests read the merged text back through decode, so
// their expectations also include what decode changes, such as the historical flag. Ids are
// decimal numbers padded with zeros to 32 characters, which lets a test name a record by its
// number.
std::string hex_id(unsigned n) {
    std::string digits = std::to_string(n);
    return std::string(32 - digits.size(), '0') + digits;
}

// The default state is a finished one, so merge may drop such a record; tests pass "pending" or
// "running" for one it must keep.
Record record(unsigned n, std::uint64_t created_at, std::string state = "completed") {
    Record r;
    r.id = hex_id(n);
    r.host_id = hex_id(1000 + n);
    r.host_label = "web";
    r.address = "10.0.0.5:22";
    r.action = Action{Action::Execute{hex_id(2000), "uptime", 10}};
    r.state = std::move(state);
    r.created_at = created_at;
    r.origin = "user";
    return r;
}

Execution output(std::string out, std::string err = "") {
    Execution e;
    e.state = "completed";
    e.stdout_text = std::move(out);
    e.stderr_text = std::move(err);
    e.exit_status = 0;
    return e;
}

// Merging into an empty history yields the saved text that later merges start from.
std::string saved(std::vector<Record> records) {
    return std::string(merge("", std::move(records)).view());
}

Action read_action(std::string_view text) {
    return Action::read(json::parse(text));
}

} // namespace

TEST(agent_history, JobWritesItsTenKeysInOrderWithNulls) {
    Job job;
    job.id = hex_id(1);
    job.host_id = hex_id(2);
    job.host_label = "db";
    job.address = "ops@10.0.0.9:22";
    job.action = Action{Action::SaveNote{hex_id(2), "Disk", "sda is full"}};
    job.state = "pending";
    job.created_at = 1700000000;
    // The whole text is compared, which fixes the order of the keys and the nulls of the three
    // unset fields. The checks further down look only at the part that changed.
    EXPECT_EQ(to_json(job),
              R"({"id":"00000000000000000000000000000001","hostId":"00000000000000000000000000000002",)"
              R"("hostLabel":"db","address":"ops@10.0.0.9:22","action":{"kind":"saveNote",)"
              R"("hostId":"00000000000000000000000000000002","label":"Disk","notes":"sda is full"},)"
              R"("state":"pending","createdAt":1700000000,"result":null,"sessionId":null,"error":null})");
    job.action = Action{Action::Execute{"s1", "ls -l", 30}};
    job.result = output("x\n");
    EXPECT_NE(to_json(job).find(
                  R"("action":{"kind":"execute","sessionId":"s1","command":"ls -l","timeoutSeconds":30})"),
              std::string::npos);
    EXPECT_NE(
        to_json(job).find(
            R"("result":{"state":"completed","stdout":"x\n","stderr":"","exitStatus":0,"truncated":false})"),
        std::string::npos);
    job.action = Action{Action::Connect{"h"}};
    EXPECT_NE(to_json(job).find(R"("action":{"kind":"connect","hostId":"h"})"), std::string::npos);
}

TEST(agent_history, ActionReaderIsStrict) {
    auto execute =
        read_action(R"({"kind":"execute","sessionId":"s","command":"uptime","timeoutSeconds":60})");
    ASSERT_NE(execute.execute(), nullptr);
    EXPECT_EQ(execute.execute()->timeout_seconds, 60u);
    // `kind` stands last here: the order of the keys is free.
    EXPECT_NE(read_action(R"({"hostId":"h","kind":"connect"})").connect(), nullptr);
    EXPECT_NE(read_action(R"({"kind":"saveNote","hostId":"h","label":"l","notes":"n"})").save_note(),
              nullptr);

    // Each entry breaks one rule: a string, negative or fractional timeout, an unknown key, a
    // missing timeout, a repeated key, a missing host, a missing kind, a kind in the wrong case,
    // and an array in place of the object.
    const char* refused[] = {
        R"({"kind":"execute","sessionId":"s","command":"c","timeoutSeconds":"60"})",
        R"({"kind":"execute","sessionId":"s","command":"c","timeoutSeconds":-1})",
        R"({"kind":"execute","sessionId":"s","command":"c","timeoutSeconds":1.5})",
        R"({"kind":"execute","sessionId":"s","command":"c","timeoutSeconds":60,"cwd":"/"})",
        R"({"kind":"execute","sessionId":"s","command":"c"})",
        R"({"kind":"connect","hostId":"h","hostId":"g"})",
        R"({"kind":"connect"})",
        R"({"hostId":"h"})",
        R"({"kind":"Connect","hostId":"h"})",
        R"(["connect","h"])",
    };
    for (const char* text : refused)
        EXPECT_THROW(read_action(text), Error) << text;
    EXPECT_EQ(error_of([] { read_action(R"({"kind":"delete","hostId":"h"})"); }),
              "unknown variant `delete`, expected one of `connect`, `execute`, `saveNote`");
}

TEST(agent_history, AccessConfigReadsObjectOrArrayAndRefusesGaps) {
    // The repeated host id is kept: reading does not remove duplicates.
    auto object =
        AccessConfig::read(json::parse(R"({"hostIds":["a","a"],"readFiles":true,"readLibrary":false})"));
    EXPECT_EQ(object.host_ids, (std::vector<std::string>{"a", "a"}));
    EXPECT_TRUE(object.read_files);
    // In the array form position decides the meaning: host ids, then readFiles, then readLibrary.
    auto array = AccessConfig::read(json::parse(R"([["b"],false,true])"));
    EXPECT_EQ(array.host_ids, std::vector<std::string>{"b"});
    EXPECT_TRUE(array.read_library);
    // An empty grant is read; enabling refuses it.
    EXPECT_TRUE(AccessConfig::read(json::parse(R"({"hostIds":[],"readFiles":false,"readLibrary":false})"))
                    .host_ids.empty());
    EXPECT_EQ(error_of([] { AccessConfig::read(json::parse(R"({"hostIds":["a"],"readLibrary":false})")); }),
              "missing field `readFiles`");
    // In turn: a number for a boolean, a string for the list, an unknown key, and an array one
    // element short.
    for (const char* text :
         {R"({"hostIds":["a"],"readFiles":1,"readLibrary":false})",
          R"({"hostIds":"a","readFiles":true,"readLibrary":false})",
          R"({"hostIds":[],"readFiles":true,"readLibrary":false,"extra":1})", R"([["a"],true])"})
        EXPECT_THROW(AccessConfig::read(json::parse(text)), Error) << text;
}

TEST(agent_history, DecodeSettlesActiveStatesAndDefaults) {
    std::string text =
        "[" + to_json(record(1, 10, "pending")) + "," + to_json(record(2, 11, "running")) + "]";
    // A record written before "historical" and "origin" existed.
    text.insert(text.size() - 1, R"(,{"id":"00000000000000000000000000000003","hostId":"h","hostLabel":"l",)"
                                 R"("address":"a","action":{"kind":"connect","hostId":"h"},"state":"denied",)"
                                 R"("createdAt":12})");
    auto records = decode(text);
    ASSERT_EQ(records.size(), 3u);
    // An unfinished record cannot go on after a reload. The pending one settles as cancelled
    // without an error, the running one as unknown with a message, and "denied" below stays as it
    // was saved.
    EXPECT_EQ(records[0].state, "cancelled");
    EXPECT_EQ(records[0].error, std::nullopt);
    EXPECT_EQ(records[1].state, "unknown");
    EXPECT_EQ(records[1].error, std::string(kSavedBeforeResult));
    EXPECT_EQ(records[2].state, "denied");
    // The helper writes "user", so "agent" here can only be the default for the missing key.
    EXPECT_EQ(records[2].origin, "agent");
    EXPECT_EQ(records[2].result, std::nullopt);
    for (const auto& r : records)
        EXPECT_TRUE(r.historical);
    // Empty text is an empty history and not an error, unlike the "{}" refused in the next test.
    EXPECT_TRUE(decode("").empty());
}

TEST(agent_history, DecodeRefusesWhatItCannotTrust) {
    const std::string unreadable = "Saved activity is unreadable; clear its history to start again";
    std::string good = to_json(record(1, 1));
    std::string extra_key = good;
    extra_key.insert(extra_key.size() - 1, R"(,"cwd":"/")");
    std::string no_state = good;
    // The 20 is the length of the removed text: 7 for the quoted key, 1 for the colon, 11 for the
    // quoted value and 1 for the comma. The 13 below counts the result key and its null the same
    // way.
    no_state.replace(no_state.find(R"("state":"completed",)"), 20, "");
    std::string bad_result = good;
    bad_result.replace(bad_result.find(R"("result":null)"), 13, R"("result":{"state":"completed"})");
    // Besides the three damaged records, the list has an object in place of the array, an element
    // that is no record, and an array without its closing bracket.
    for (const std::string& text : {"[" + extra_key + "]", "[" + no_state + "]", "[" + bad_result + "]",
                                    std::string("{}"), std::string("[1]"), std::string("[") + good})
        EXPECT_EQ(error_of([&] { decode(text); }), unreadable) << text;

    std::vector<Record> many;
    // 51 records are one more than the limit of 50. Each is valid by itself, so only the count can
    // cause the refusal.
    for (unsigned i = 0; i < 51; ++i)
        many.push_back(record(i, i));
    std::string list = "[";
    for (const auto& r : many)
        list += (list.size() > 1 ? "," : "") + to_json(r);
    list += "]";
    EXPECT_EQ(error_of([&] { decode(list); }), "Saved activity exceeds its record limit");
    // Blanks alone are not valid JSON, so getting the size message shows that the length is tested
    // before the text is parsed.
    EXPECT_EQ(error_of([] { decode(std::string(kMaxHistoryBytes + 1, ' ')); }),
              "Saved activity exceeds its size limit");
}

TEST(agent_history, MergeReplacesByIdKeepsSavedResultAndSortsStably) {
    auto first = record(1, 20);
    first.result = output("kept\n");
    std::string text = saved({first, record(2, 10)});
    auto again = record(1, 20, "unknown"); // no result: the saved one stays
    auto later = record(3, 10);            // same time as record 2: after it
    auto records = decode(merge(text, {again, later}).view());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].id, hex_id(2));
    EXPECT_EQ(records[1].id, hex_id(3));
    EXPECT_EQ(records[2].id, hex_id(1));
    // The state comes from the new record, while the result it lacks is carried over from the
    // saved one.
    EXPECT_EQ(records[2].state, "unknown");
    ASSERT_TRUE(records[2].result);
    EXPECT_EQ(records[2].result->stdout_text, "kept\n");
    EXPECT_EQ(records[2].historical, true);
}

TEST(agent_history, MergeCapsEachStreamOnACharacterBoundary) {
    struct Case {
        std::string out;
        std::size_t kept;
    };
    const std::string e_acute = "\xc3\xa9";
    // The cap is 65536 bytes for a stream. In the second case the text has 65535 + 2 = 65537
    // bytes, and keeping 65536 would split the two-byte character, so 65535 remain.
    const Case cases[] = {
        {std::string(65537, 'a'), 65536},
        {std::string(65535, 'a') + e_acute, 65535}, // the cut falls inside é
        {std::string(65536, 'a'), 65536},
    };
    for (const auto& c : cases) {
        auto r = record(1, 1);
        // Both streams get the same text, which shows that each has its own cap and they do not
        // share one.
        r.result = output(c.out, c.out);
        auto back = decode(merge("", {r}).view());
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0].result->stdout_text.size(), c.kept);
        EXPECT_EQ(back[0].result->stderr_text.size(), c.kept);
        // Text of exactly 65536 bytes is left whole and must not be marked as truncated.
        EXPECT_EQ(back[0].result->truncated, c.out.size() > 65536);
    }
}

TEST(agent_history, MergeDropsTheOldestFinishedRecordFirst) {
    // The times are 5, 5, then 102 up to 149. Record 99 makes 51, so exactly one record has to go.
    std::vector<Record> fifty;
    for (unsigned i = 0; i < 50; ++i)
        fifty.push_back(record(i, i < 2 ? 5 : 100 + i)); // records 0 and 1 share the oldest time
    // Saved: all finished; the one with the smallest time (the first of equal times) goes.
    auto records = decode(merge(saved(fifty), {record(99, 1000)}).view());
    ASSERT_EQ(records.size(), 50u);
    EXPECT_EQ(records[0].id, hex_id(1));
    EXPECT_EQ(records.back().id, hex_id(99));

    // An active record is never dropped, however old.
    fifty[0].state = "running";
    // Again 51 records, but record 0 is now running, so the drop falls on record 1, which has the
    // same time.
    fifty.push_back(record(99, 1000));
    records = decode(merge("", fifty).view());
    ASSERT_EQ(records.size(), 50u);
    EXPECT_EQ(records[0].id, hex_id(0));
    EXPECT_EQ(records[1].id, hex_id(2)); // record 1 was the oldest finished one
    EXPECT_EQ(records.back().id, hex_id(99));

    // With 51 active records there is nothing that may be dropped, so merge throws instead of
    // losing one.
    std::vector<Record> active;
    for (unsigned i = 0; i < 51; ++i)
        active.push_back(record(i, i, i % 2 ? "pending" : "running"));
    EXPECT_EQ(error_of([&] { merge("", active); }), "Active requests exceed the saved history limit");
}

TEST(agent_history, ARecordTheLimitsDroppedAndALaterSaveBringsBackIsStillTheOldest) {
    // Jobs 0 to 51 created in one second; an earlier save already dropped 0 and 1 for the record limit.
    std::vector<Record> saved_part;
    // `live` holds records 0 to 51 and `saved_part` holds 2 to 50, all with time 7. Were ties
    // broken by placing saved records first, 0 and 1 would come after 50 and the wrong two would
    // be dropped.
    std::vector<Record> live;
    for (unsigned i = 0; i < 52; ++i) {
        live.push_back(record(i, 7));
        if (i >= 2 && i < 51)
            saved_part.push_back(record(i, 7));
    }
    auto records = decode(merge(saved(saved_part), live).view());
    ASSERT_EQ(records.size(), 50u);
    // Of the 52 records, 2 to 51 must remain, in the order in which the jobs were created.
    for (unsigned i = 0; i < 50; ++i)
        EXPECT_EQ(records[i].id, hex_id(i + 2)) << i;
}

TEST(agent_history, MergeDropsFinishedRecordsUntilTheTextFits) {
    std::vector<Record> big;
    for (unsigned i = 0; i < 20; ++i) {
        auto r = record(i, i);
        // 60000 bytes stay below the cap for one stream, so no output is cut. The 20 records carry
        // 1200000 bytes together, and only dropping whole records can bring that down.
        r.result = output(std::string(60000, 'x'));
        big.push_back(r);
    }
    auto text = merge("", big);
    EXPECT_LE(text.size(), kMaxHistoryBytes);
    auto records = decode(text.view());
    ASSERT_FALSE(records.empty());
    // Confirms that the input really was over the limit; otherwise the size check above would
    // prove nothing.
    EXPECT_LT(records.size(), 20u);
    EXPECT_EQ(records.back().id, hex_id(19)); // the newest are kept
}

TEST(agent_history, MemoryBudgetDropsOldestResultsAndKeepsTheUnsavedWarning) {
    std::vector<Job> jobs;
    for (unsigned i = 0; i < 9; ++i) {
        Job job;
        job.id = hex_id(i);
        job.state = "completed";
        // Each result holds 2 × 262144 = 524288 bytes, so nine make 4718592. Dropping one leaves
        // 4194304, which the test expects to fit the budget.
        job.result = output(std::string(262144, 'o'), std::string(262144, 'e'));
        jobs.push_back(job);
    }
    Job plain; // no result: passed over
    plain.id = hex_id(50);
    // Goes in at the front, so the job with id i now sits at index i + 1 and jobs[1] is the oldest
    // one with output.
    jobs.insert(jobs.begin(), plain);
    // Set on the second oldest result, which survives the first call and loses its output only in
    // the second.
    jobs[2].error = "History could not be saved: Vault is locked. Export important output before closing.";
    apply_memory_budget(jobs);
    EXPECT_EQ(jobs[0].error, std::nullopt);
    EXPECT_FALSE(jobs[1].result);
    EXPECT_EQ(jobs[1].error, std::string(kOutputDiscarded));
    for (unsigned i = 2; i < jobs.size(); ++i)
        EXPECT_TRUE(jobs[i].result) << i;

    // Nine at the limit and one more: the second oldest result goes too, keeping its own warning.
    Job more;
    more.id = hex_id(60);
    more.result = output(std::string(262144, 'o'), std::string(262144, 'e'));
    // Eight results were left, so this one makes nine again and the budget is exceeded by one more
    // time.
    jobs.push_back(more);
    apply_memory_budget(jobs);
    EXPECT_FALSE(jobs[2].result);
    // The discard notice is added after the earlier warning with a space between them, so the
    // warning about the unsaved history is not lost.
    EXPECT_EQ(jobs[2].error, "History could not be saved: Vault is locked. Export important output before "
                             "closing. " +
                                 std::string(kOutputDiscarded));
    // Dropping stops as soon as the rest fits, so the next oldest keeps its output.
    EXPECT_TRUE(jobs[3].result);
}
