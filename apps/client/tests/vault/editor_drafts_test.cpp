// Editor recovery drafts: the draft rules and the encoded set, then the four commands on a real vault file,
// with the pending set that a failed or oversized save leaves sealed in memory.

#include "../app_fixture.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/editor_drafts.hpp"
#include "tolvane/app/vault/quit_guard.hpp"
#include "tolvane/app/vault/unlocked.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/testing/errors.hpp"
#include "tolvane/testing/heap_watch.hpp"
#include "tolvane/vault/storage.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <regex>

using namespace tolvane;
using namespace tolvane::app;
using namespace tolvane::app::editor_drafts;

using tolvane::testing::error_of;

namespace {

constexpr const char* kPassphrase = "correct horse battery";
constexpr std::size_t kMiB = 1'048'576;

// A draft that passes the field rules, with all ten fields filled. Tests change one field at a
// time, so a refusal can be traced to that field.
Draft sample(std::string_view key = "k1", std::string_view text = "edited\n") {
    Draft d;
    d.key = Text(key);
    d.host_id = Text("11111111111111111111111111111111");
    d.host_label = Text("web");
    d.address = Text("web.example.com");
    d.port = 22;
    d.username = Text("deploy");
    d.path = Text("/etc/app.conf");
    d.text = Text(text);
    d.base_text = Text("original\n");
    d.revision = Text("r1");
    return d;
}

Drafts set_of(std::initializer_list<Draft> drafts) {
    Drafts out;
    for (const auto& d : drafts)
        out.push_back(d);
    return out;
}

// Written by the same writer the program uses, then copied into an ordinary string for comparing.
// That copy is not wiped, which matters to the memory test at the end.
std::string draft_json(const Draft& draft) {
    SecretString out;
    json::BasicWriter<SecretString> writer(out);
    write(writer, draft);
    return std::string(out.view());
}

// Gives "[]" for an empty set, while the stored form of an empty set is the empty text. Compare it
// with stored text only when the set has drafts.
std::string drafts_json(const Drafts& drafts) {
    std::string out = "[";
    for (std::size_t i = 0; i < drafts.size(); ++i)
        out += (i ? "," : "") + draft_json(drafts[i]);
    return out + "]";
}

// ---- the rules ----

TEST(EditorDraftRules, EachFieldRuleAndItsSentence) {
    const std::string metadata = "Invalid editor draft metadata";
    const std::string endpoint = "Invalid editor draft endpoint or path";
    const std::string too_long = "Editor draft text exceeds 1 MiB";
    const std::string not_text = "Editor drafts must contain UTF-8 text";
    struct Case {
        const char* name;
        std::function<void(Draft&)> change;
        std::string sentence; // "" when valid
    };
    // Limits are tested in pairs, the last accepted length and the first refused one: 4096 and
    // 4097 for the key, 253 and 254 for the address. A host id may be absent but not blank, while
    // a revision may be blank but not hold control characters. In texts, tab, line feed, carriage
    // return and U+2028 pass; NUL, escape and U+0085 do not.
    const std::vector<Case> cases = {
        {"valid", [](Draft&) {}, ""},
        {"key_4096", [](Draft& d) { d.key = Text(std::string(4096, 'k')); }, ""},
        {"key_4097", [](Draft& d) { d.key = Text(std::string(4097, 'k')); }, metadata},
        {"key_whitespace", [](Draft& d) { d.key = Text(" \t\u3000"); }, metadata},
        {"key_control", [](Draft& d) { d.key = Text("a\x7f"); }, metadata},
        {"host_id_absent", [](Draft& d) { d.host_id.reset(); }, ""},
        {"host_id_blank", [](Draft& d) { d.host_id = Text(" "); }, metadata},
        {"host_id_empty", [](Draft& d) { d.host_id = Text(""); }, metadata},
        {"host_id_129", [](Draft& d) { d.host_id = Text(std::string(129, 'a')); }, metadata},
        {"host_label_blank", [](Draft& d) { d.host_label = Text(""); }, metadata},
        {"address_253", [](Draft& d) { d.address = Text(std::string(253, 'a')); }, ""},
        {"address_254", [](Draft& d) { d.address = Text(std::string(254, 'a')); }, metadata},
        {"address_space", [](Draft& d) { d.address = Text("web example"); }, endpoint},
        {"address_no_break_space", [](Draft& d) { d.address = Text("web\u00a0example"); }, endpoint},
        {"address_slash", [](Draft& d) { d.address = Text("web/x"); }, endpoint},
        {"address_ipv6", [](Draft& d) { d.address = Text("fe80::1%eth0"); }, ""},
        {"username_129", [](Draft& d) { d.username = Text(std::string(129, 'u')); }, metadata},
        {"path_blank", [](Draft& d) { d.path = Text("  "); }, metadata},
        {"path_relative", [](Draft& d) { d.path = Text("etc/app.conf"); }, endpoint},
        {"path_4097", [](Draft& d) { d.path = Text("/" + std::string(4096, 'p')); }, metadata},
        {"revision_empty", [](Draft& d) { d.revision = Text(""); }, ""},
        {"revision_blank", [](Draft& d) { d.revision = Text("   "); }, ""},
        {"revision_129", [](Draft& d) { d.revision = Text(std::string(129, 'r')); }, metadata},
        {"revision_control", [](Draft& d) { d.revision = Text("r\n"); }, metadata},
        {"port_0", [](Draft& d) { d.port = 0; }, endpoint},
        {"port_65535", [](Draft& d) { d.port = 65535; }, ""},
        // Metadata is checked before the endpoint.
        {"metadata_before_endpoint",
         [](Draft& d) {
             // Alone, this port would give the endpoint sentence and the long revision the
             // metadata one; with both wrong, the sentence shows which check ran first.
             d.port = 0;
             d.revision = Text(std::string(129, 'r'));
         },
         metadata},
        {"text_1_mib", [](Draft& d) { d.text = Text(std::string(kMiB, 'x')); }, ""},
        {"text_1_mib_and_1", [](Draft& d) { d.text = Text(std::string(kMiB + 1, 'x')); }, too_long},
        {"text_tab_lf_cr", [](Draft& d) { d.text = Text("a\tb\nc\r\nd\u2028e"); }, ""},
        {"text_nul", [](Draft& d) { d.text = Text(std::string_view("a\0b", 3)); }, not_text},
        {"text_escape", [](Draft& d) { d.text = Text("\x1b[0m"); }, not_text},
        {"text_next_line", [](Draft& d) { d.text = Text("a\u0085b"); }, not_text},
        {"text_length_before_content", [](Draft& d) { d.text = Text(std::string(kMiB, 'x') + "\x1b"); },
         too_long},
        {"base_1_mib_and_1", [](Draft& d) { d.base_text = Text(std::string(kMiB + 1, 'x')); }, too_long},
        {"base_escape", [](Draft& d) { d.base_text = Text("\x1b"); }, not_text},
        {"endpoint_before_text",
         [](Draft& d) {
             // The escape character alone would be refused as not being text. The relative path is
             // reported instead, so the endpoint is checked before the contents.
             d.text = Text("\x1b");
             d.path = Text("x");
         },
         endpoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sample for each case, so a change cannot carry over into the next one.
        Draft d = sample();
        c.change(d);
        // error_of gives the empty string when nothing is thrown, so valid and refused cases share
        // one comparison.
        EXPECT_EQ(error_of([&] { d.validate(); }), c.sentence);
    }
}

TEST(EditorDraftRules, SetRules) {
    // Keys k0 to k11, exactly the largest set allowed.
    Drafts twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back(sample("k" + std::to_string(i)));
    EXPECT_EQ(error_of([&] { validate_drafts(twelve); }), "");
    Drafts thirteen = twelve;
    thirteen.push_back(sample("k12"));
    thirteen[0].port = 0; // nothing else is examined past the count
    EXPECT_EQ(error_of([&] { validate_drafts(thirteen); }), "Editor recovery supports at most 12 documents");
    // The repeated key is not next to its twin, so comparing neighbours would not be enough.
    EXPECT_EQ(error_of([&] {
                  validate_drafts(set_of({sample("a"), sample("b"), sample("a")}));
              }),
              "Duplicate editor draft key");
    Drafts broken_then_duplicate = set_of({sample("a"), sample("a"), sample("b")});
    broken_then_duplicate[1].port = 0; // the second draft is validated before its key is compared
    EXPECT_EQ(error_of([&] { validate_drafts(broken_then_duplicate); }),
              "Invalid editor draft endpoint or path");
    // The key rule on its own, for removal, where only a key is given and there is no draft to
    // validate. It has the same bound and the same sentence as a draft's key.
    EXPECT_EQ(error_of([] { validate_key(std::string(4096, 'k')); }), "");
    for (std::string key : {std::string(4097, 'k'), std::string(" "), std::string(""), std::string("a\x01")})
        EXPECT_EQ(error_of([&] { validate_key(key); }), "Invalid editor draft metadata");
}

TEST(EditorDraftSet, EncodingIsCompactWithMinimalEscapes) {
    // An empty set is stored as no text at all, not as an empty array.
    EXPECT_EQ(encode_bound({}, kMiB).view(), "");
    // Mixes characters that JSON must escape (quote, backslash, tab, line breaks) with some it
    // need not (slash, é, U+2028). The second group must come out unchanged.
    Draft d = sample("[\"h\",\"a/b\"]", "q\"b\\t\tn\nr\r/é\u2028");
    d.host_id.reset();
    // The U+2028 sits in an ordinary literal between the raw ones, because a raw literal would
    // keep the escape as six characters.
    const std::string expected = R"([{"key":"[\"h\",\"a/b\"]","hostId":null,"hostLabel":"web",)"
                                 R"("address":"web.example.com","port":22,"username":"deploy",)"
                                 R"("path":"/etc/app.conf","text":"q\"b\\t\tn\nr\r/é)"
                                 "\u2028"
                                 R"(","baseText":"original\n","revision":"r1"}])";
    EXPECT_EQ(encode_bound(set_of({d}), kMiB).view(), expected);
    const Drafts set = set_of({d, sample("k2")});
    const std::string both(encode_bound(set, kMiB).view());
    // Two drafts are the one-draft text without its closing bracket, then a comma, the second
    // draft and the bracket again.
    EXPECT_EQ(both, expected.substr(0, expected.size() - 1) + "," + draft_json(sample("k2")) + "]");
    EXPECT_EQ(decode_bound(both, kMiB), set);
    EXPECT_TRUE(decode_bound("", kMiB).empty());
    // The bound is inclusive: one byte less than the encoded length is refused, and the exact
    // length passes.
    EXPECT_EQ(error_of([&] { encode_bound(set, both.size() - 1); }),
              "Editor draft recovery exceeds its size limit");
    EXPECT_EQ(encode_bound(set, both.size()).view(), both);
}

TEST(EditorDraftSet, DecodingRefusals) {
    const std::string good = draft_json(sample());
    const std::string unreadable = "Saved editor drafts are unreadable";
    struct Case {
        const char* name;
        std::string text;
        std::string sentence;
    };
    std::string repeated = good;
    // Position 1 is just after the opening brace, so the object now has two revision keys. It must
    // be refused rather than resolved in favour of either value.
    repeated.insert(1, R"("revision":"r0",)");
    std::string unknown = good;
    unknown.insert(1, R"("mode":1,)");
    std::string port_zero = good;
    // The nine characters of the port member are replaced by a port that is valid JSON but breaks
    // a draft rule.
    port_zero.replace(port_zero.find("\"port\":22"), 9, "\"port\":0");
    std::string without_host_id = good;
    // 44 characters cover the whole member: the quoted name and colon (9), the quoted 32-digit id
    // (34) and the comma (1).
    without_host_id.erase(without_host_id.find("\"hostId\""), 44);
    std::string thirteen = "[";
    for (int i = 0; i < 13; ++i)
        thirteen += (i ? "," : "") + draft_json(sample("k" + std::to_string(i)));
    thirteen += "]";
    // Three groups: sets that decode, texts that are unreadable as a set, and readable sets that
    // break a rule. The last keep the rule's own sentence, so the rules apply to loaded drafts
    // too. A missing hostId counts as absent, but an unknown or repeated key makes the whole set
    // unreadable.
    const std::vector<Case> cases = {
        {"one", "[" + good + "]", ""},
        {"whitespace_after", "[" + good + "] \n", ""},
        {"empty_array", "[]", ""},
        {"host_id_missing", "[" + without_host_id + "]", ""},
        {"not_json", "[" + good, unreadable},
        {"not_an_array", good, unreadable},
        {"trailing_text", "[" + good + "]x", unreadable},
        {"byte_order_mark", "\xef\xbb\xbf[" + good + "]", unreadable},
        {"repeated_key", "[" + repeated + "]", unreadable},
        {"unknown_key", "[" + unknown + "]", unreadable},
        {"port_as_text", "[" + std::regex_replace(good, std::regex("\"port\":22"), "\"port\":\"22\"") + "]",
         unreadable},
        {"breaks_a_draft_rule", "[" + port_zero + "]", "Invalid editor draft endpoint or path"},
        {"breaks_the_set_rule", "[" + good + "," + good + "]", "Duplicate editor draft key"},
        {"thirteen", thirteen, "Editor recovery supports at most 12 documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of([&] { decode_bound(c.text, kMiB); }), c.sentence);
    }
    // The two brackets make the text good.size() + 2 bytes long, so this bound is one byte short.
    EXPECT_EQ(error_of([&] { decode_bound("[" + good + "]", good.size() + 1); }),
              "Editor draft recovery exceeds its size limit");
}

// ---- the commands on a vault ----

template <class T> T run(Application& application, Awaitable<T> awaitable) {
    // Blocks the test's thread until the coroutine ends on the application's executor, and passes
    // on its result or exception.
    return boost::asio::co_spawn(application.runtime().executor(), std::move(awaitable),
                                 boost::asio::use_future)
        .get();
}

// The hook is a plain function with no state of its own, so the error it reports is kept in a
// global.
int g_failing_errno = 0;
int fail_writes(vault::storage::Step step) {
    // Zero lets a step go ahead. Only the writing of file contents fails, so the other steps of a
    // save behave as usual.
    return step == vault::storage::Step::WriteFile ? g_failing_errno : 0;
}

// Writes fail while one lives.
struct FailingWrites {
    // The error number is set before the hook is installed, so the hook cannot run with the
    // initial zero and let a write through.
    FailingWrites() {
        g_failing_errno = EIO;
        vault::storage::set_fault_hook(fail_writes);
    }
    // Removing the hook is enough to make saves work again, and the destructor does it even when a
    // failed assertion leaves the scope early.
    ~FailingWrites() { vault::storage::set_fault_hook(nullptr); }
};

// The fixed parts around the cause of a failed save. The cause is either the size rule or the
// storage error, so tests put their own text between the two.
const std::string kSaveFailure = "Draft recovery could not be saved to disk: ";
const std::string kSaveFailureEnd = ". Encrypted recovery remains available until this app exits.";

// Every test starts with a new, open vault in its own directory. The tests compare three views of
// the drafts: the set stored in the vault, the set the list command offers, and whether a set is
// pending in memory.
class DraftCommands : public ::testing::Test {
protected:
    void SetUp() override {
        harness_ = std::make_unique<test::Harness>(dir_.path());
        std::string created = h().ok("vault_create", std::string(R"({"password":")") + kPassphrase + "\"}");
        // The recovery key is given out in the reply to vault_create; unlock() needs it later.
        recovery_ = json::parse(created)["recovery"].get<std::string>();
    }

    test::Harness& h() { return *harness_; }
    Bridge& bridge() { return h().application().bridge(); }
    std::filesystem::path vault_file() { return dir_.path() / "user-vault.json"; }
    // Also works while the vault is locked, since it asks only whether a set is held and does not
    // open it.
    bool pending() { return commands::editor_recovery_pending(bridge()); }

    // Read before and after a command, this shows whether the command saved: a save adds one and a
    // refusal leaves it alone.
    std::uint64_t revision() {
        return json::parse(h().ok("vault_snapshot"))["revision"].get<std::uint64_t>();
    }
    // Reads the field in the open vault directly. Unlike list(), it does not show a pending set,
    // so the two differ after a failed save.
    std::string stored() {
        return run(h().application(), bridge().with_open_vault([](Unlocked& vault) {
            return std::string(vault.data().editor_drafts.view());
        }));
    }
    std::string list() { return h().ok("editor_drafts_list"); }
    // The exact reply expected from the list command. durable is false while the listed set exists
    // only in memory.
    static std::string listing(const Drafts& drafts, bool durable) {
        return R"({"drafts":)" + drafts_json(drafts) + R"(,"durable":)" + (durable ? "true" : "false") + "}";
    }
    std::string put(const Draft& draft) {
        return h().ok("editor_draft_put", R"({"draft":)" + draft_json(draft) + "}");
    }
    // Returns the outcome instead of requiring success, because several tests need this command to
    // fail.
    Outcome replace(const Drafts& drafts) {
        return h().call("editor_drafts_replace", R"({"drafts":)" + drafts_json(drafts) + "}");
    }
    void lock() { h().ok("vault_lock"); }
    // Unlocks with the recovery key, not the passphrase; that is what the true says.
    void unlock() { h().ok("vault_unlock", test::unlock_args(recovery_, true)); }

    // One draft whose encoded set is exactly `size` bytes.
    static Drafts sized_set(std::size_t size) {
        // Encodes the draft with an empty text to learn the size of everything else, then fills
        // the rest with letters that take one byte each. The frame is 208 bytes here, so a set of
        // 1,048,577 bytes gets a text of 1,048,369 and stays within the limit for a single text.
        // size must not be smaller than the frame.
        Drafts set = set_of({sample("big", "")});
        set[0].text = Text(std::string(size - encode_bound(set, kMaxPendingBytes).size(), 'x'));
        return set;
    }

    // Declared before the harness, so the directory outlives the application that uses it.
    test::TempDir dir_;
    std::unique_ptr<test::Harness> harness_;
    std::string recovery_;
};

TEST_F(DraftCommands, PutReplacesInPlaceOrAppendsAndEverySaveIsAVaultRevision) {
    EXPECT_EQ(list(), R"({"drafts":[],"durable":true})");
    const std::uint64_t start = revision();
    Draft a = sample("a"), b = sample("b");
    // A draft without a host id, so that null also goes through saving and listing.
    b.host_id.reset();
    EXPECT_EQ(put(a), "null");
    EXPECT_EQ(put(b), "null");
    Draft a2 = sample("a", "second edit");
    EXPECT_EQ(put(a2), "null");
    // The new version of a stands where the old one was, ahead of b, rather than at the end.
    EXPECT_EQ(list(), listing(set_of({a2, b}), true));
    EXPECT_EQ(stored(), drafts_json(set_of({a2, b})));
    // Three puts, three revisions: replacing a draft costs a save just as adding one does.
    EXPECT_EQ(revision(), start + 3);

    // Removing a key that matches nothing still saves.
    EXPECT_EQ(h().ok("editor_draft_remove", R"({"key":"nothing"})"), "null");
    EXPECT_EQ(revision(), start + 4);
    EXPECT_EQ(h().ok("editor_draft_remove", R"({"key":"a"})"), "null");
    EXPECT_EQ(list(), listing(set_of({b}), true));

    // The empty set is the empty text: the field leaves the document.
    EXPECT_TRUE(replace({}).ok());
    EXPECT_EQ(stored(), "");
    EXPECT_EQ(list(), R"({"drafts":[],"durable":true})");
    EXPECT_FALSE(pending());

    // The stored set outlives the process: a new application on the same directory offers it again.
    EXPECT_EQ(put(a), "null");
    // The old application is destroyed before the new one opens the same directory, so the drafts
    // can only come from the file.
    harness_.reset();
    harness_ = std::make_unique<test::Harness>(dir_.path());
    unlock();
    EXPECT_EQ(list(), listing(set_of({a}), true));
}

TEST_F(DraftCommands, RefusalsLeaveEverythingAsItWas) {
    // A full set, so that adding any new key breaks the count rule.
    Drafts twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back(sample("k" + std::to_string(i)));
    ASSERT_TRUE(replace(twelve).ok());
    const std::uint64_t at = revision();
    // Taken together with the revision: an unchanged number and identical bytes show that the
    // refused commands did not write the file.
    const std::string file = test::read_file(vault_file());
    struct Case {
        const char* command;
        std::string args;
        std::string sentence;
        bool argument_rule = true; // answered before the vault mutex
    };
    Drafts thirteen = twelve;
    thirteen.push_back(sample("k12"));
    // Uses a key that is already stored, so putting it would not raise the count, and the port is
    // the only reason to refuse it.
    Draft bad_port = sample("k0");
    bad_port.port = 0;
    // Only the first case depends on what is stored: k12 is a valid draft by itself and is one too
    // many only beside the twelve. The other refusals follow from the arguments alone.
    const std::vector<Case> cases = {
        {"editor_draft_put", R"({"draft":)" + draft_json(sample("k12")) + "}",
         "Editor recovery supports at most 12 documents", false},
        {"editor_draft_put", R"({"draft":)" + draft_json(bad_port) + "}",
         "Invalid editor draft endpoint or path"},
        {"editor_drafts_replace", R"({"drafts":)" + drafts_json(thirteen) + "}",
         "Editor recovery supports at most 12 documents"},
        {"editor_drafts_replace", R"({"drafts":)" + drafts_json(set_of({sample("x"), sample("x")})) + "}",
         "Duplicate editor draft key"},
        {"editor_draft_remove", R"({"key":" "})", "Invalid editor draft metadata"},
        {"editor_draft_remove", R"({"key":")" + std::string(4097, 'k') + "\"}",
         "Invalid editor draft metadata"},
        {"editor_draft_put", R"({"draft":{"key":"k"}})",
         "invalid args `draft` for command `editor_draft_put`: missing field `hostLabel`"},
        {"editor_draft_put", R"({"draft":)" + draft_json(sample()).insert(1, R"("extra":1,)") + "}",
         "invalid args `draft` for command `editor_draft_put`: unknown field `extra`, expected one of `key`, "
         "`hostId`, `hostLabel`, `address`, `port`, `username`, `path`, `text`, `baseText`, `revision`"},
        {"editor_drafts_replace", R"({"drafts":{}})",
         "invalid args `drafts` for command `editor_drafts_replace`: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        // The trace is cut short because one of the cases has a key of 4097 characters.
        SCOPED_TRACE(c.args.substr(0, 80));
        EXPECT_EQ(h().err(c.command, c.args), c.sentence);
    }
    EXPECT_EQ(revision(), at);
    EXPECT_EQ(test::read_file(vault_file()), file);
    EXPECT_EQ(list(), listing(twelve, true));

    // The argument rules come before the vault: they answer the same while locked.
    lock();
    // Locked, the first case can no longer be judged by its count, so it gets the lock's sentence.
    // The others keep their own.
    for (const auto& c : cases)
        EXPECT_EQ(h().err(c.command, c.args), c.argument_rule ? c.sentence : "Vault is locked");
}

TEST_F(DraftCommands, AnOversizedSetStaysPendingThroughLockAndUnlockUntilASmallerOneIsSaved) {
    // The largest set that may be stored; it must save, which shows that the limit is inclusive.
    const Drafts exact = sized_set(kMaxStoredBytes);
    ASSERT_TRUE(replace(exact).ok());
    EXPECT_EQ(stored().size(), kMaxStoredBytes);
    EXPECT_EQ(list(), listing(exact, true));

    const std::uint64_t at = revision();
    const std::string file = test::read_file(vault_file());
    // One byte more. The set still obeys the draft rules, so only the storage limit stands in its
    // way.
    const Drafts over = sized_set(kMaxStoredBytes + 1);
    Outcome refused = replace(over);
    EXPECT_EQ(refused.text(), kSaveFailure + "Saved editor drafts exceed 1 MiB" + kSaveFailureEnd);
    // The command failed, yet the list already offers the refused set, marked as not durable. The
    // user's latest text is therefore not lost.
    EXPECT_EQ(list(), listing(over, false));
    EXPECT_TRUE(pending());
    // Leaving now would lose the pending set, so the exit is refused.
    EXPECT_EQ(h().err("app_exit"), commands::kEditorRecoveryUnsaved);
    EXPECT_EQ(revision(), at);
    EXPECT_EQ(test::read_file(vault_file()), file);
    // The vault still holds the last set that fitted.
    EXPECT_EQ(stored(), drafts_json(exact));

    // Locked: nothing can be read or saved, and the set stays pending.
    lock();
    EXPECT_EQ(h().err("editor_drafts_list"), "Vault is locked");
    EXPECT_EQ(h().err("editor_draft_remove", R"({"key":"big"})"), "Vault is locked");
    EXPECT_TRUE(pending());
    unlock();
    // The set survived the lock in sealed form and can be read again once the same vault is open.
    EXPECT_EQ(list(), listing(over, false));

    // A change reads the pending set, not the stored one, and once it saves nothing is pending.
    Draft small = sample("small");
    // The small draft is added to the oversized pending set, so the result is still too large.
    // This failed change is kept as well.
    EXPECT_EQ(h().err("editor_draft_put", R"({"draft":)" + draft_json(small) + "}"),
              kSaveFailure + "Saved editor drafts exceed 1 MiB" + kSaveFailureEnd);
    EXPECT_EQ(h().ok("editor_draft_remove", R"({"key":"big"})"), "null");
    EXPECT_FALSE(pending());
    // Only small is left, although the put that added it was refused. That proves the failed put
    // updated the pending set and the removal worked on it.
    EXPECT_EQ(list(), listing(set_of({small}), true));
    EXPECT_EQ(stored(), drafts_json(set_of({small})));
}

TEST_F(DraftCommands, AFailedSaveKeepsTheNewSetSealedAndTheFileAsItWas) {
    const Draft a = sample("a");
    ASSERT_EQ(put(a), "null");
    const std::uint64_t at = revision();
    const std::string file = test::read_file(vault_file());
    const Draft b = sample("b");
    std::string sentence;
    {
        // The faults end with this block, so the reads and the later save run against working
        // storage.
        FailingWrites failing;
        sentence = h().err("editor_draft_put", R"({"draft":)" + draft_json(b) + "}");
    }
    // The cause depends on the system, so the pattern accepts any text without a full stop between
    // the fixed parts.
    EXPECT_TRUE(std::regex_match(sentence, std::regex("Draft recovery could not be saved to disk: [^.]+\\. "
                                                      "Encrypted recovery remains available until this app "
                                                      "exits\\.")))
        << sentence;
    // The size rule has its own cause; here the reason must be the failed write.
    EXPECT_NE(sentence, kSaveFailure + "Saved editor drafts exceed 1 MiB" + kSaveFailureEnd);
    EXPECT_EQ(test::read_file(vault_file()), file);
    EXPECT_EQ(revision(), at);
    // The vault's data in memory was not changed either: it holds only a, while the list offers a
    // and b from the pending set.
    EXPECT_EQ(stored(), drafts_json(set_of({a})));
    EXPECT_EQ(list(), listing(set_of({a, b}), false));
    EXPECT_TRUE(pending());
    // A name that starts with .tmp would be a leftover of the interrupted save.
    for (const auto& name : test::entries(dir_.path()))
        EXPECT_NE(name.rfind(".tmp", 0), 0u) << "a temporary file was left behind: " << name;

    // The next change saves the pending set with it.
    EXPECT_EQ(h().ok("editor_draft_remove", R"({"key":"none"})"), "null");
    // The key matched nothing, so the removal itself changed no draft; the save it caused was
    // enough to make b durable.
    EXPECT_FALSE(pending());
    EXPECT_EQ(list(), listing(set_of({a, b}), true));
}

TEST_F(DraftCommands, ABlobOfAnotherVaultIsDroppedOnFirstUse) {
    // Leaves a pending set that was sealed under the vault about to be archived.
    ASSERT_FALSE(replace(sized_set(kMaxStoredBytes + 1)).ok());
    lock();
    // Success is a JSON string, so the first character is enough to tell; the text itself does not
    // matter here.
    EXPECT_EQ(h().ok("vault_archive_locked", R"({"confirmed":true})").substr(0, 1), "\"");
    h().ok("vault_create", std::string(R"({"password":")") + kPassphrase + "\"}");
    EXPECT_TRUE(pending()); // sealed by the archived vault, not yet discarded
    // The first command that needs the drafts finds that the pending set does not belong to this
    // vault. It drops the set and answers from the new vault, which has none.
    EXPECT_EQ(list(), R"({"drafts":[],"durable":true})");
    EXPECT_FALSE(pending());
    // With nothing pending any more, the exit is allowed.
    EXPECT_EQ(h().ok("app_exit"), "null");
}

TEST_F(DraftCommands, AnUnexpectedFailureInsideAChangeMakesRecoveryUnavailable) {
    Application& app = h().application();
    // The exception reaches the caller unchanged; it is not turned into a sentence about saving.
    EXPECT_THROW(run(app, bridge().mutate_editor_drafts([](Drafts&) { throw std::runtime_error("bug"); })),
                 std::runtime_error);
    // Recovery counts as pending although there is no set to offer. The commands below refuse
    // rather than show an empty or older list as if it were current, and the exit stays blocked.
    EXPECT_TRUE(pending());
    EXPECT_EQ(h().err("editor_drafts_list"), "Editor recovery is unavailable");
    EXPECT_EQ(h().err("editor_draft_put", R"({"draft":)" + draft_json(sample()) + "}"),
              "Editor recovery is unavailable");
    EXPECT_EQ(h().err("app_exit"), commands::kEditorRecoveryUnsaved);
}

TEST_F(DraftCommands, DraftTextsLeaveNoTraceInReleasedMemory) {
    constexpr char kMarker[] = "Zq7DRAFT";
    // Long enough not to fit inside a string object, so the text lies in heap blocks that the
    // watch can inspect.
    const std::string text = std::string(kMarker) + " unsaved content, long enough for the heap\n";
    // The arguments are built before the watch starts, because draft_json and drafts_json leave
    // ordinary copies of the text behind.
    json::Value put_args = json::parse(R"({"draft":)" + draft_json(sample("m", text)) + "}");
    // The second draft alone already encodes to more than the stored limit, so the set must stay
    // pending, while each text is still within the limit for one draft.
    json::Value over_args =
        json::parse(R"({"drafts":)" + drafts_json(set_of({sample("m", text), sized_set(kMiB + 1)[0]})) + "}");
    json::Value none = json::Value::object();
    // Counts the blocks released while the function runs that still contain the marker. The
    // commands are called directly with moved values, so the test adds no text copies of its own
    // inside the watch.
    int left = tolvane::testing::released_blocks_holding({tolvane::testing::pattern(kMarker)}, [&] {
        EXPECT_TRUE(h().application().call("editor_draft_put", std::move(put_args)).ok());
        EXPECT_TRUE(h().application().call("editor_drafts_list", none).ok());
        // Sealed in memory, opened and read again, then replaced by the empty set.
        EXPECT_FALSE(h().application().call("editor_drafts_replace", std::move(over_args)).ok());
        // Lists the pending set, which means opening the sealed copy; the opened text must be
        // wiped too.
        EXPECT_TRUE(h().application().call("editor_drafts_list", none).ok());
        EXPECT_TRUE(h().application().call("editor_drafts_replace", json::parse(R"({"drafts":[]})")).ok());
    });
    // Any other number means that a released block still held draft text.
    EXPECT_EQ(left, 0);
    EXPECT_FALSE(pending());
}

} // namespace
