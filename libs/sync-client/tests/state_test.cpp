/*
 * Pins down three things about the sync client's state: the JSON text it is saved as, the rules by
 * which configure() makes a new one, and that its secrets are wiped from freed memory. The codec
 * tests start from minimal_text(), change it as text or as a tree, and pass it to State::decode;
 * full_state() decodes the same text and then fills in the optional members. Refusals are compared
 * as sentences, which sentence_of() gets by catching the Error. The expected texts spell out key
 * order and spacing, so a change to the written format shows up here first.
 */
#include "documents.hpp"
#include "test_certificates.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/sync_client/state.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/testing/heap_watch.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tolvane::sync_client::test {
namespace {

using state::State;
namespace heap = tolvane::testing;

// Turns the outcome of a call into a string, so that one EXPECT can cover both refusal and
// success. An exception of a type other than Error is not caught and fails the test that called
// it.
std::string sentence_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Counts units, not characters: repeat("0d", 16) is 32 hex digits, the text of 16 bytes. Hence the
// second argument below is the size in bytes of the value that the hex stands for.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

// Ids are 16 bytes and keys 32 bytes, in lower-case hex, which are the forms decode accepts;
// ValueChecks shows wrong lengths and upper case being refused. Each constant repeats a different
// byte, so two swapped members would not compare equal.
const std::string kDevice = repeat("0d", 16);
const std::string kVault = repeat("0a", 16);
const std::string kSigning = repeat("51", 32);
const std::string kExchange = repeat("e2", 32);
const std::string kExchangePublic = repeat("e3", 32);
const std::string kRoot = repeat("a4", 32);

// Every required key and nothing else, in an order of its own: defaults and absent values left out.
std::string minimal_text() {
    // The text must stay compact and begin with the brace directly followed by a key, because
    // RefusesRepeatedAndUnknownKeys inserts another member at offset 1. "stage" comes first here
    // but last in encoded text, which shows that decode does not depend on key order.
    return R"({"stage":"Sign in","format":1,"server":"https://sync.example","caPem":"","accountName":"alice",)"
           R"("accountId":"","deviceId":")" +
           kDevice + R"(","signingSecret":")" + kSigning + R"(","exchangeSecret":")" + kExchange +
           R"(","exchangePublicKey":")" + kExchangePublic + R"(","vaultId":")" + kVault +
           R"(","rootPublicKey":")" + kRoot +
           R"(","keys":"","bootstrapPending":false,"paused":false,"revision":0,"headCommitId":"",)"
           R"("remote":null,"base":{"schema":1}})";
}

// Gives each test a tree of its own in which to erase or replace one key; dumping it again yields
// a text that differs from a valid one in that key alone.
json::Value minimal_tree() {
    return json::parse(minimal_text());
}

// Fits the other samples: vault, device and exchange key are those of minimal_text(), and id(1) is
// also what full_state() stores as enrollment_request_id.
sync_protocol::Enrollment enrollment() {
    return {id(1), id(2), kVault, kDevice, repeat("5a", 32), kExchangePublic, 1'900'000'000};
}

// The envelope and signature are repeated filler bytes of fixed lengths, not the result of sealing
// or signing. These samples can test how grants are stored, but they would not do for a test that
// verifies them.
sync_protocol::SignedGrant signed_grant() {
    sync_protocol::SignedGrant g;
    g.grant.grant_id = id(3);
    g.grant.enrollment = enrollment();
    g.grant.epoch = 1;
    g.grant.envelope = {repeat("ee", 32), repeat("cc", 80)};
    g.root_public_key = kRoot;
    g.signature = repeat("99", 64);
    return g;
}

// The request id follows from the epoch, id(42) for epoch 2 and id(43) for epoch 3, so two
// rotations of different epochs also differ in their id. The signer's grant id(3) is the one
// signed_grant() carries, which makes the signer one of the recipients.
sync_protocol::Rotation rotation(std::uint64_t epoch) {
    sync_protocol::Rotation r;
    r.request_id = id(40 + static_cast<unsigned>(epoch));
    r.vault_id = kVault;
    r.epoch = epoch;
    r.parent_commit_id = "";
    r.signer_grant_id = id(3);
    r.recipients.push_back(signed_grant());
    r.history = repeat("4b", 104);
    r.root_signature = repeat("77", 64);
    r.device_signature = repeat("78", 64);
    return r;
}

// A state with every optional member present.
State full_state() {
    State s = State::decode(minimal_text());
    // One finished rotation, to epoch 2, goes with the current epoch 2, and the pending one leads
    // to epoch 3.
    s.rotations.push_back(rotation(2));
    s.epoch = 2;
    s.pending_rotation = state::PendingRotation{rotation(3), SecretString(repeat("6b", 64))};
    s.automatic = true;
    state::Tokens tokens;
    tokens.session_id = SecretString(id(5));
    // The readable prefixes of the tokens, the login challenge and the host label below are what
    // the StateWipe test searches for in freed memory; change them in both places.
    tokens.access_token = SecretString("ACCESS-TOKEN-" + repeat("ab", 20));
    tokens.access_expires_at = 1'800'000'000;
    tokens.refresh_token = SecretString("REFRESH-TOKEN-" + repeat("cd", 20));
    tokens.refresh_expires_at = 1'900'000'000;
    s.tokens = tokens;
    s.pending_refresh = SecretString(id(6));
    s.login_challenge = SecretString("LOGIN-CHALLENGE-" + id(7));
    s.enrollment = enrollment();
    s.enrollment_request_id = id(1);
    s.bootstrap_pending = true;
    s.pending_approval = signed_grant();
    s.grant = signed_grant();
    s.revision = 12;
    s.head_commit_id = id(8);
    records::VaultData doc;
    doc.hosts.push_back(host(1, "DOCUMENT-TEXT-remote-host"));
    // Must come before the base, outbox and conflict lines, which copy s.remote. Set later, they
    // would hold the null document of minimal_text() and the round trip would test much less.
    s.remote = state::Document(merge::project(doc));
    s.base = s.remote;
    // The byte lists include 0 and 255, the two ends of a byte's range, so an encoding that
    // stopped at a zero or treated bytes as signed would not survive the round trip.
    s.outbox = state::Outbox{{id(9), 12, 2, {repeat("0b", 32)}, {1, 2, 255}}, {0, 7, 255}, s.remote};
    s.conflict = state::Branches{s.remote, s.base, s.remote, {{"hosts", id(1), {"label"}, false}}};
    s.stage = "Conflict needs review";
    return s;
}

// The top-level keys of a compact JSON object text, in the order written.
std::vector<std::string> top_level_keys(std::string_view text) {
    // Scans the text itself, since a parsed tree need not keep the written order. In
    // {"a":{"b":1},"c":2} the first brace sets depth 1 and expects a key, so a is taken; b is at
    // depth 2 and is passed over; the comma back at depth 1 expects a key again, so c is taken.
    // The text must be a well-formed object, because the search for a closing quote ends only at a
    // quote.
    std::vector<std::string> keys;
    int depth = 0;
    bool expect_key = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            std::size_t end = i + 1;
            // A backslash is skipped together with the character after it, so an escaped quote
            // inside a string does not end it early.
            while (text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            if (depth == 1 && expect_key)
                keys.emplace_back(text.substr(i + 1, end - i - 1));
            // Cleared after each string, so a string that follows a colon counts as a value, not
            // as another key.
            expect_key = false;
            // Leaves i on the closing quote, which the loop then steps past; braces and commas
            // inside strings therefore never reach the depth counting.
            i = end;
        } else if (c == '{' || c == '[') {
            ++depth;
            expect_key = c == '{' && depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',') {
            expect_key = depth == 1;
        }
    }
    return keys;
}

TEST(StateCodec, WritesEveryKeyInOrderWithNullsForAbsentValues) {
    // The input lacks the optional keys and has "stage" first. The expected output adds epoch 1,
    // an empty rotation list, automatic false and the nulls, and puts "format" first and "stage"
    // last. The base stays {"schema":1}: decoding does not fill in empty lists.
    const State decoded = State::decode(minimal_text());
    EXPECT_EQ(
        decoded.encode().view(),
        R"({"format":1,"server":"https://sync.example","caPem":"","accountName":"alice","accountId":"",)"
        R"("deviceId":")" +
            kDevice + R"(","signingSecret":")" + kSigning + R"(","exchangeSecret":")" + kExchange +
            R"(","exchangePublicKey":")" + kExchangePublic + R"(","vaultId":")" + kVault +
            R"(","rootPublicKey":")" + kRoot +
            R"(","keys":"","epoch":1,"rotations":[],"pendingRotation":null,"automatic":false,)"
            R"("tokens":null,"pendingRefresh":null,"loginChallenge":null,"enrollment":null,)"
            R"("enrollmentRequestId":null,"bootstrapPending":false,"pendingApproval":null,"grant":null,)"
            R"("paused":false,"revision":0,"headCommitId":"","remote":null,"base":{"schema":1},)"
            R"("outbox":null,"conflict":null,"stage":"Sign in"})");
}

TEST(StateCodec, EveryMemberSurvivesARoundTrip) {
    const SecretString text = full_state().encode();
    // Repeats the order check with the optional members present, where objects and arrays stand in
    // place of the nulls.
    EXPECT_EQ(top_level_keys(text.view()), (std::vector<std::string>{"format",
                                                                     "server",
                                                                     "caPem",
                                                                     "accountName",
                                                                     "accountId",
                                                                     "deviceId",
                                                                     "signingSecret",
                                                                     "exchangeSecret",
                                                                     "exchangePublicKey",
                                                                     "vaultId",
                                                                     "rootPublicKey",
                                                                     "keys",
                                                                     "epoch",
                                                                     "rotations",
                                                                     "pendingRotation",
                                                                     "automatic",
                                                                     "tokens",
                                                                     "pendingRefresh",
                                                                     "loginChallenge",
                                                                     "enrollment",
                                                                     "enrollmentRequestId",
                                                                     "bootstrapPending",
                                                                     "pendingApproval",
                                                                     "grant",
                                                                     "paused",
                                                                     "revision",
                                                                     "headCommitId",
                                                                     "remote",
                                                                     "base",
                                                                     "outbox",
                                                                     "conflict",
                                                                     "stage"}));
    const State back = State::decode(text.view());
    // Equal texts show that decoding lost nothing that was written, but not that the first encode
    // wrote everything. The checks after this one therefore compare decoded members with the
    // values full_state() put in.
    EXPECT_EQ(back.encode().view(), text.view());
    EXPECT_EQ(back.tokens->access_token.view(), full_state().tokens->access_token.view());
    EXPECT_EQ(back.outbox->object, (std::vector<unsigned char>{0, 7, 255}));
    EXPECT_EQ(back.conflict->conflicts.at(0).fields, std::vector<std::string>{"label"});
    EXPECT_EQ(back.rotations.at(0), rotation(2));
}

TEST(StateCodec, DefaultsAndRequiredKeys) {
    const State s = State::decode(minimal_text());
    EXPECT_EQ(s.epoch, 1u);
    EXPECT_TRUE(s.rotations.empty());
    EXPECT_FALSE(s.automatic);
    EXPECT_FALSE(s.tokens || s.grant || s.enrollment || s.outbox || s.conflict || s.pending_refresh);
    // "remote" is required but may be null: the loop below shows that leaving it out is an error,
    // while this null is kept as the document's value.
    EXPECT_TRUE(s.remote.value().is_null()) << "a JSON value may be null";

    for (const char* key : {"paused", "bootstrapPending", "stage", "remote"}) {
        json::Value tree = minimal_tree();
        tree.erase(key);
        EXPECT_EQ(sentence_of([&] { State::decode(json::dump(tree)); }),
                  std::string("missing field `") + key + "`");
    }
    // A defaulted key takes its default only when missing, never for null.
    for (const char* key : {"epoch", "rotations", "automatic", "paused"}) {
        // "paused" has no default, as the loop above shows; it stands here for the required keys,
        // which refuse null as well. The check asks for some error and leaves its wording open.
        json::Value tree = minimal_tree();
        tree[key] = nullptr;
        EXPECT_NE(sentence_of([&] { State::decode(json::dump(tree)); }), "(no error)") << key;
    }
    // "or null" keys read null as absent.
    json::Value tree = minimal_tree();
    tree["tokens"] = nullptr;
    // If a null grant were refused, decode would throw and fail the test, so the check on tokens
    // covers both keys.
    tree["grant"] = nullptr;
    EXPECT_FALSE(State::decode(json::dump(tree)).tokens);
}

TEST(StateCodec, RefusesRepeatedAndUnknownKeys) {
    std::string repeated = minimal_text();
    // Offset 1 is just after the opening brace, so the text now holds "paused" twice. This has to
    // be done on the text, because a tree keeps one value for each key.
    repeated.insert(1, R"("paused":true,)");
    // rfind with position 0 tests for a prefix: it gives 0 if the sentence starts with these words
    // and npos otherwise, which leaves the rest of the sentence open.
    EXPECT_EQ(sentence_of([&] { State::decode(repeated); }).rfind("duplicate field `paused` at line 1", 0),
              0u);
    json::Value tree = minimal_tree();
    tree["extra"] = 1;
    EXPECT_EQ(sentence_of([&] { State::decode(json::dump(tree)); }).rfind("unknown field `extra`", 0), 0u);
    tree = minimal_tree();
    // The five keys that tokens need are all there, so the extra "scope" is the one thing wrong.
    // It shows that unknown keys are refused inside nested objects too.
    tree["tokens"] = json::Value{{"sessionId", "a"},    {"accessToken", "b"},    {"accessExpiresAt", 1},
                                 {"refreshToken", "c"}, {"refreshExpiresAt", 2}, {"scope", "x"}};
    EXPECT_EQ(sentence_of([&] { State::decode(json::dump(tree)); }).rfind("unknown field `scope`", 0), 0u);
}

TEST(StateCodec, ValueChecks) {
    auto with = [](const char* key, json::Value value) {
        json::Value tree = minimal_tree();
        tree[key] = std::move(value);
        return json::dump(tree);
    };
    json::Value thirty_two = json::Value::array();
    json::Value thirty_one = json::Value::array();
    // The epochs run from 2 to 31 and then begin again at 2, because i = 30 gives 2 + 0. The list
    // of 31 thus ends in a second epoch 2 and is still accepted below, so this check is about the
    // number of entries, not about distinct epochs.
    for (std::uint64_t i = 0; i < 32; ++i) {
        thirty_two.push_back(json::parse(rotation(2 + i % 30).to_json()));
        if (i < 31)
            thirty_one.push_back(json::parse(rotation(2 + i % 30).to_json()));
    }
    // Each row breaks one rule, and the rows share one sentence that does not say which, so the
    // row's name is printed on failure. The length rows miss by a single byte: 15 for 16, 31 for
    // 32 and 33 for 32.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"format 2", with("format", 2)},
        {"epoch 0", with("epoch", 0)},
        {"epoch 33", with("epoch", 33)},
        {"32 rotations", with("rotations", thirty_two)},
        {"upper-case device id", with("deviceId", repeat("0D", 16))},
        {"short vault id", with("vaultId", repeat("0a", 15))},
        {"signing secret not hex", with("signingSecret", repeat("5g", 32))},
        {"short exchange secret", with("exchangeSecret", repeat("e2", 31))},
        {"long root key", with("rootPublicKey", repeat("a4", 33))},
    };
    for (const auto& [name, text] : refused)
        EXPECT_EQ(sentence_of([&text = text] { State::decode(text); }), "Invalid sync state") << name;

    json::Value edge = minimal_tree();
    // The largest accepted values, one below the refused epoch 33 and the refused 32 rotations.
    // Epoch 32 with 31 rotations is what a vault starting at epoch 1 has after 31 changes of
    // epoch.
    edge["epoch"] = 32;
    edge["rotations"] = thirty_one;
    const State s = State::decode(json::dump(edge));
    EXPECT_EQ(s.epoch, 32u);
    EXPECT_EQ(s.rotations.size(), 31u);
}

TEST(StateCodec, SizeLimitIsCheckedBeforeParsing) {
    std::string text = minimal_text();
    // Trailing spaces are legal in JSON, so the padded text stays valid and can reach the limit
    // exactly. The limit is inclusive: 4,194,304 bytes are accepted.
    text.append(state::kMaxText - text.size(), ' ');
    ASSERT_EQ(text.size(), 4'194'304u);
    EXPECT_NO_THROW(State::decode(text));
    // One byte more is refused on its size alone, although it is no JSON at all.
    EXPECT_EQ(sentence_of([] { State::decode(std::string(4'194'305, '{')); }), "Sync journal exceeds limit");
    // The same braces at exactly the limit do reach the parser, which stops at the second one,
    // where a key should begin. The different sentence proves that the case above was refused by
    // size.
    EXPECT_EQ(sentence_of([] { State::decode(std::string(4'194'304, '{')); }),
              "key must be a string at line 1 column 2");
}

TEST(StateCodec, ReaderSentencesNeverQuoteTheText) {
    const std::string secret = "TOP-SECRET-" + repeat("5e", 16);
    json::Value tree = minimal_tree();
    tree["epoch"] = secret;
    // An exact match also proves that the secret is not in the sentence: it names the kind of
    // value found and the type expected, not the value.
    EXPECT_EQ(sentence_of([&] { State::decode(json::dump(tree)); }), "invalid type: string, expected u64");
    tree = minimal_tree();
    tree["tokens"] = secret;
    EXPECT_EQ(sentence_of([&] { State::decode(json::dump(tree)); }),
              "invalid type: string, expected struct Tokens");
    // A broken text: the position is named, nothing of the text.
    const std::string broken = R"({"signingSecret":")" + secret + "\x01\"}";
    // The control character after the secret is not allowed raw in a JSON string, so parsing fails
    // at a point where the secret has already been read and could most easily end up in the
    // message.
    const std::string sentence = sentence_of([&] { State::decode(broken); });
    EXPECT_EQ(sentence.find("TOP-SECRET"), std::string::npos) << sentence;
    EXPECT_NE(sentence.find("line 1"), std::string::npos) << sentence;
}

TEST(StateConfigure, NewSyncVault) {
    // No vault id is given, which is what asks for a new vault. The key kRoot is passed on
    // purpose, to show further down that it is ignored in this case.
    const State s = state::configure({"https://sync.example/", "", "alice", std::nullopt, kRoot});
    EXPECT_EQ(s.stage, "Sign in");
    EXPECT_EQ(s.epoch, 1u);
    EXPECT_EQ(s.revision, 0u);
    EXPECT_TRUE(s.account_id.empty() && s.head_commit_id.empty() && s.rotations.empty());
    EXPECT_FALSE(s.paused || s.automatic || s.bootstrap_pending || s.tokens || s.grant);
    EXPECT_EQ(s.server, "https://sync.example/") << "kept as entered";
    EXPECT_TRUE(sync_protocol::valid_hex(s.device_id, 16));
    EXPECT_TRUE(sync_protocol::valid_hex(s.vault_id, 16));
    EXPECT_TRUE(sync_protocol::valid_hex(s.signing_secret.view(), 32));
    EXPECT_TRUE(sync_protocol::valid_hex(s.exchange_secret.view(), 32));
    EXPECT_TRUE(sync_protocol::valid_hex(s.exchange_public_key, 32));
    // An ASSERT, because the next step takes the second half from offset 64. The keys are 64
    // bytes, or 128 hex digits: digits 0 to 63 are the first key and 64 to 127 the authorization
    // secret.
    ASSERT_TRUE(sync_protocol::valid_hex(s.keys.view(), 64));
    // The authorization key derives from the second half of the new sync keys, not from the one given.
    auto secret = sync_protocol::decode<32>(s.keys.view().substr(64));
    EXPECT_EQ(s.root_public_key, sync_protocol::public_key(secret.span()));
    EXPECT_NE(s.root_public_key, kRoot);
    EXPECT_EQ(
        json::dump(s.base.value()),
        R"({"groups":[],"hosts":[],"identities":[],"layouts":[],"schema":1,"snippets":[],"trusts":[]})");
    // Base and remote both start as the empty document, so a new state has no difference between
    // them.
    EXPECT_TRUE(json::equal(s.base.value(), s.remote.value()));
    // A second state is another device of another vault.
    const State t = state::configure({"https://sync.example/", "", "alice", std::nullopt, std::nullopt});
    EXPECT_NE(s.device_id, t.device_id);
    EXPECT_NE(s.vault_id, t.vault_id);
    EXPECT_NE(s.keys, t.keys);
    // What configure() makes must also pass decode's own checks, or a state could be saved that
    // cannot be loaded again.
    EXPECT_NO_THROW(State::decode(s.encode().view()));
}

TEST(StateConfigure, JoiningAnExistingVault) {
    // A vault id together with its authorization key means joining: both are taken over as given,
    // and no keys are generated.
    const State s = state::configure({"https://sync.example", "", "alice", kVault, kRoot});
    EXPECT_EQ(s.vault_id, kVault);
    EXPECT_EQ(s.root_public_key, kRoot);
    EXPECT_TRUE(s.keys.empty()) << "the keys come with this device's grant";

    struct Case {
        std::optional<std::string_view> vault, root;
        const char* sentence;
    };
    // Named variables, because Case holds string views; a view of a temporary string would dangle
    // by the time the loop reads it.
    const std::string upper_vault = repeat("0A", 16);
    const std::string upper_root = repeat("A4", 32);
    // An empty vault id counts as given and is refused, unlike nullopt, which would start a new
    // vault. The last row drops two digits, leaving 31 bytes of key.
    const std::vector<Case> refused = {
        {kVault, std::nullopt, "Compare the authorization fingerprint on your trusted device"},
        {upper_vault, kRoot, "Invalid remote vault id"},
        {std::string_view(""), kRoot, "Invalid remote vault id"},
        {kVault, upper_root, "Invalid vault authorization key"},
        {kVault, std::string_view(kRoot).substr(2), "Invalid vault authorization key"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(sentence_of([&] {
                      state::configure({"https://sync.example", "", "alice", c.vault, c.root});
                  }),
                  c.sentence);
}

TEST(StateConfigure, ChecksTheServiceSettingsFirst) {
    const std::string ca = sync_client::testing::certificate("ca.pem");
    const std::string ca17 = sync_client::testing::certificate("ca17.pem");
    const std::string leaf = sync_client::testing::certificate("leaf-only.pem");
    struct Case {
        std::string server, ca_pem;
        const char* sentence;
    };
    // The long address is 8 + 2041 = 2049 bytes and is refused for its size. The last row is the
    // accepted one and shows that the certificate itself is no obstacle.
    const std::vector<Case> cases = {
        {"http://sync.example", "", "Use an HTTPS service origin without a path or credentials"},
        {"https://sync.example/v1", "", "Use an HTTPS service origin without a path or credentials"},
        {"https://sync.example", ca17, "Provide one to sixteen CA certificates"},
        {"https://sync.example", leaf, "Invalid trusted CA certificate"},
        {"https://" + std::string(2041, 'a'), "", "Sync configuration too large"},
        {"https://sync.example", ca, "(no error)"},
    };
    for (const auto& c : cases) {
        // A too-short account name too: the service settings are checked before it.
        EXPECT_EQ(sentence_of([&] {
                      // "abc" has an accepted length, so a refusal in this first call can come
                      // from the service settings alone.
                      state::configure({c.server, c.ca_pem, "abc", std::nullopt, std::nullopt});
                  }),
                  c.sentence)
            << c.server;
        // The accepted row is left out, since with "ab" it would fail on the account name and
        // there would be no earlier error to take precedence.
        if (std::string_view(c.sentence) != "(no error)") {
            EXPECT_EQ(sentence_of([&] {
                          state::configure({c.server, c.ca_pem, "ab", std::nullopt, std::nullopt});
                      }),
                      c.sentence);
        }
    }
    EXPECT_EQ(state::configure({"https://sync.example", ca, "abc", std::nullopt, std::nullopt}).ca_pem, ca)
        << "kept as entered";
}

TEST(StateConfigure, AccountNameCountsBytes) {
    const std::string e_acute = "\xc3\xa9";
    // The rows lie on both sides of the limits of 3 and 64 bytes. The two-byte letter tells bytes
    // from characters: 32 of them make 64 bytes and pass, while 33 make 66 and fail, although 33
    // characters would be well within 64.
    const std::vector<std::pair<std::string, bool>> names = {
        {"ab", false},
        {"abc", true},
        {repeat("a", 64), true},
        {repeat("a", 65), false},
        {repeat(e_acute, 3), true}, // three characters, six bytes
        {repeat(e_acute, 32), true},
        {repeat(e_acute, 33), false}, // 33 characters but 66 bytes
        {" ab", true},                // not trimmed
    };
    for (const auto& [name, accepted] : names) {
        const std::string sentence = sentence_of([&name = name] {
            state::configure({"https://sync.example", "", name, std::nullopt, std::nullopt});
        });
        EXPECT_EQ(sentence, accepted ? "(no error)" : "Invalid service account name")
            << name.size() << " bytes";
    }
}

TEST(StateWipe, NothingOfASecretOrDocumentStaysInFreedMemory) {
    // Encoded outside the watched calls and kept alive to the end, so this buffer is not among the
    // blocks released while they run.
    const SecretString text = full_state().encode();
    const std::vector<heap::Pattern> secrets = {
        heap::pattern(kSigning),
        heap::pattern(kExchange),
        heap::pattern("ACCESS-TOKEN-"),
        heap::pattern("REFRESH-TOKEN-"),
        heap::pattern("LOGIN-CHALLENGE-"),
        heap::pattern(repeat("6b", 32)),
        heap::pattern("DOCUMENT-TEXT-remote-host"),
    };
    // The watch sees what an unwiped parse tree leaves behind.
    ASSERT_GT(heap::released_blocks_holding(secrets, [&] { json::Value tree = json::parse(text.view()); }),
              0);

    // Zero is meaningful because the check above shows that the watch does find these patterns.
    // The callable goes through decoding, encoding, copying and moving, and the objects are
    // destroyed before it returns, so their memory is released while being watched.
    EXPECT_EQ(heap::released_blocks_holding(secrets,
                                            [&] {
                                                State s = State::decode(text.view());
                                                SecretString again = s.encode();
                                                State copy = s;
                                                State moved = std::move(copy);
                                            }),
              0);
    // A state refused by its value checks is wiped as well.
    std::string invalid(text.view());
    // Ten characters are replaced by ten, so the text keeps its length and the secrets stay in
    // place. The string itself outlives the watched call, so its own plain copy of them is not
    // counted.
    invalid.replace(invalid.find("\"format\":1"), 10, "\"format\":2");
    // sentence_of() catches the Error inside the watched call, so whatever decode had built by
    // then is destroyed during unwinding and is covered by the count.
    EXPECT_EQ(
        heap::released_blocks_holding(secrets, [&] { (void)sentence_of([&] { State::decode(invalid); }); }),
        0);
}

} // namespace
} // namespace tolvane::sync_client::test
