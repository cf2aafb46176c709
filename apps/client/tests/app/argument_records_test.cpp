// The argument records the page sends, read from their field lists: each reader's refusal sentences, in the
// order its callers have always met them (every key checked before the fields are read in list order), the
// array forms stored settings and older callers use, and the sync action's payloads never quoted.

#include "tolvane/app/agents/job.hpp"
#include "tolvane/app/ai/request.hpp"
#include "tolvane/app/ai/settings.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/app/sync/sync.hpp"
#include "tolvane/app/vault/bridge.hpp"
#include "tolvane/app/vault/editor_drafts.hpp"
#include "tolvane/app/workspace/preferences.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

using namespace tolvane::app;
namespace json = tolvane::json;

// Erases the record type: R may be any type with a static read that takes a json::Value, and all
// of them end up behind one signature that a table can hold. The record it builds is thrown away,
// because the refusal table only needs to know whether read throws and with which sentence; the
// values themselves are checked in ArrayFormsAndObjectsReadAlike.
template <class R> std::function<void(const json::Value&)> reader() {
    return [](const json::Value& value) {
        (void)R::read(value);
    };
}

// The keys are labels for this test, not the names the sentences use. SyncAction and JobAction
// both answer with "enum Action", and AiConfig answers with "struct Config", so the label is what
// tells such rows apart. A record needs an entry here before a case can name it.
const std::map<std::string, std::function<void(const json::Value&)>> kReaders = {
    {"Credential", reader<Credential>()},
    {"CredentialSharing", reader<CredentialSharing>()},
    {"QuickTarget", reader<QuickTarget>()},
    {"SyncConfiguration", reader<sync::Configuration>()},
    {"SyncAction", reader<sync::Action>()},
    {"AiConfigInput", reader<ai::ConfigInput>()},
    {"AiAsk", reader<ai::Ask>()},
    {"AccessConfig", reader<agents::AccessConfig>()},
    {"JobAction", reader<agents::Action>()},
    {"Draft", reader<editor_drafts::Draft>()},
    {"AiConfig", reader<ai::Config>()},
    {"Preferences", reader<Preferences>()},
};

// "" when the text reads, else the refusal.
std::string refusal(const std::string& record, const std::string& text) {
    // Only tolvane::Error counts as a refusal. A label absent from kReaders makes at() throw
    // std::out_of_range, which leaves this function and fails the test instead of passing for a
    // sentence.
    try {
        kReaders.at(record)(json::parse(text));
    } catch (const tolvane::Error& e) {
        return e.what();
    }
    // The empty string marks success, so a row that expects a sentence also fails when its text is
    // accepted.
    return "";
}

} // namespace

// Several texts carry two mistakes so that the order shows. For Credential, {"kind":1,"extra":2}
// reports `extra`, although the wrongly typed `kind` comes first in the text.
// {"passphrase":1,"kind":"password"} reports the missing `secret`, which is listed ahead of
// `passphrase`. For QuickTarget, {"port":"x","address":5} reports the 5, since `address` is listed
// before `port` whatever the order in the text.
TEST(ArgumentRecords, RefusalsKeepTheirSentencesAndOrder) {
    // The text is raw JSON and the refusal is the whole sentence, compared exactly; an empty one
    // means the text must read.
    struct Case {
        std::string record;
        std::string text;
        std::string refusal;
    };
    // Wording differs by record on purpose. A bare string given to QuickTarget's neighbours such
    // as Credential or AiAsk is quoted back, while AiConfigInput, AiConfig and SyncAction name
    // only its type, so a key or password sent in the wrong shape does not land in the message.
    // Field names are still quoted. Two allowed names are joined by "or", three or more follow
    // "one of". For the tagged actions `kind` selects the list: `password` refuses an extra `x`,
    // `sync` lets extra keys through. Port 70000 fails because u16 ends at 65535.
    const Case cases[] = {
        // Credential
        {"Credential", R"({"kind":1,"extra":2})",
         "unknown field `extra`, expected one of `kind`, `secret`, `passphrase`"},
        {"Credential", R"({"passphrase":1,"kind":"password"})", "missing field `secret`"},
        {"Credential", R"({"kind":"password","secret":7,"passphrase":""})",
         "invalid type: integer `7`, expected a string"},
        {"Credential", R"("p")", R"(invalid type: string "p", expected struct Credential)"},
        // CredentialSharing
        {"CredentialSharing", R"({"enabled":true,"expectedRevision":3})", ""},
        {"CredentialSharing", R"({"zz":1,"enabled":2})",
         "unknown field `zz`, expected `enabled` or `expectedRevision`"},
        {"CredentialSharing", R"({"expectedRevision":"x"})", "missing field `enabled`"},
        // QuickTarget
        {"QuickTarget", R"(["h",22,"u"])", ""},
        {"QuickTarget", R"(["h",22])", "invalid length 2, expected struct QuickTarget with 3 elements"},
        {"QuickTarget", R"(["h",70000,"u"])", "invalid value: integer `70000`, expected u16"},
        {"QuickTarget", R"({"port":"x","address":5})", "invalid type: integer `5`, expected a string"},
        {"QuickTarget", R"({"address":"h","port":22,"username":"u","x":1})",
         "unknown field `x`, expected one of `address`, `port`, `username`"},
        // SyncConfiguration
        {"SyncConfiguration", R"({"server":"s","caPem":"c","accountName":"a"})", ""},
        {"SyncConfiguration", R"({"server":"s","caPem":"c","accountName":"a","vaultId":5})",
         "invalid type: integer `5`, expected a string"},
        {"SyncConfiguration", R"(["s","c","a",null,null])",
         "invalid type: sequence, expected struct Configuration"},
        // SyncAction
        {"SyncAction", R"({"kind":"mfa","method":"TOTP","proof":"123"})", ""},
        {"SyncAction", R"({"kind":"password","password":5})", "invalid type: number, expected a string"},
        {"SyncAction", R"({"kind":"password","password":"p","x":1})",
         "unknown field `x`, expected `kind` or `password`"},
        {"SyncAction", R"({"kind":"sync","anything":"goes"})", ""},
        {"SyncAction", R"({"kind":"pause","paused":"yes"})", "invalid type: string, expected a boolean"},
        {"SyncAction", R"({"kind":"resolve","remote":1})", "missing field `index`"},
        {"SyncAction", R"({"kind":"revoke","device_id":5})", "invalid type: integer `5`, expected a string"},
        {"SyncAction", R"({"kind":"nope"})",
         "unknown variant `nope`, expected one of `password`, `mfa`, `enroll`, `sync`, `rotate`, "
         "`automatic`, `refresh`, `logout`, `pause`, `resolve`, `approve`, `revoke`"},
        {"SyncAction", R"({"kind":5})", "invalid type: number, expected a string"},
        {"SyncAction", R"({"password":"p"})", "missing field `kind`"},
        {"SyncAction", R"("password")", "invalid type: string, expected internally tagged enum Action"},
        // AiConfigInput
        {"AiConfigInput", R"(["openai","https://x","m",null,false])", ""},
        {"AiConfigInput",
         R"({"provider":"openai","baseUrl":"https://x","model":"m","apiKey":"sk-secret","clearKey":"no"})",
         "invalid type: string, expected a boolean"},
        {"AiConfigInput", R"({"provider":"openai","other":"secret-value"})",
         "unknown field `other`, expected one of `provider`, `baseUrl`, `model`, `apiKey`, `clearKey`"},
        {"AiConfigInput", R"(["openai","https://x","m","k"])",
         "invalid length 4, expected struct ConfigInput with 5 elements"},
        {"AiConfigInput", R"("sk-secret")", "invalid type: string, expected struct ConfigInput"},
        // AiAsk
        {"AiAsk", R"(["q","c","command"])", ""},
        {"AiAsk", R"({"mode":3,"question":"q"})", "missing field `context`"},
        {"AiAsk", R"(["q","c"])", "invalid length 2, expected struct Ask with 3 elements"},
        {"AiAsk", R"("q")", R"(invalid type: string "q", expected struct Ask)"},
        // AccessConfig
        {"AccessConfig", R"([["a"],true,false])", ""},
        {"AccessConfig", R"([["a"],true])", "invalid length 2, expected struct AccessConfig with 3 elements"},
        {"AccessConfig", R"({"hostIds":[],"readFiles":"y","readLibrary":false,"z":1})",
         "unknown field `z`, expected one of `hostIds`, `readFiles`, `readLibrary`"},
        {"AccessConfig", R"({"readLibrary":3,"hostIds":[]})", "missing field `readFiles`"},
        // JobAction
        {"JobAction", R"({"kind":"execute","sessionId":"s","command":"ls","timeoutSeconds":5})", ""},
        {"JobAction", R"({"kind":"connect","hostId":"h","x":1})",
         "unknown field `x`, expected `kind` or `hostId`"},
        {"JobAction", R"({"kind":"other"})",
         "unknown variant `other`, expected one of `connect`, `execute`, `saveNote`"},
        {"JobAction", R"("connect")",
         R"(invalid type: string "connect", expected internally tagged enum Action)"},
        // Draft
        {"Draft",
         R"({"key":"k","hostLabel":"l","address":"a","port":22,"username":"u","path":"/p","text":"t","baseText":"b","revision":"r"})",
         ""},
        {"Draft", R"({"port":"x","key":"k"})", "missing field `hostLabel`"},
        // AiConfig
        {"AiConfig", R"(["openai","b","m","k"])", ""},
        {"AiConfig", R"(["openai","b","m"])", "invalid length 3, expected struct Config with 4 elements"},
        {"AiConfig", R"("secret")", "invalid type: string, expected struct Config"},
        // Preferences
        {"Preferences", R"({"autoLockMinutes":null,"disconnectOnLock":true})", ""},
        {"Preferences", R"({"disconnectOnLock":"x","zz":1})",
         "unknown field `zz`, expected `autoLockMinutes` or `disconnectOnLock`"},
        {"Preferences", R"({"autoLockMinutes":"5"})", R"(invalid type: string "5", expected u16)"},
        {"Preferences", R"({"autoLockMinutes":5})", "missing field `disconnectOnLock`"},
        {"Preferences", "[]", "invalid type: sequence, expected struct Preferences"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed label and text
    // identify the row, which the loop would otherwise hide.
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.record, c.text), c.refusal) << c.record << " " << c.text;
}

// Complements the refusal table by checking where accepted values land, for the positional and the
// keyed form.
TEST(ArgumentRecords, ArrayFormsAndObjectsReadAlike) {
    // Elements are matched by position in the field list: address, port, username.
    const auto target = QuickTarget::read(json::parse(R"(["h",2222,"u"])"));
    EXPECT_EQ(target.address, "h");
    EXPECT_EQ(target.port, 2222);
    EXPECT_EQ(target.username, "u");
    // The null holds the fourth place for the API key, since this array form must have all five
    // elements; leaving it out would give a length refusal.
    const auto input = ai::ConfigInput::read(json::parse(R"(["openai","https://x","m",null,true])"));
    // A null key reads as no key at all, separate from the request to clear it in the next field.
    EXPECT_FALSE(input.api_key);
    EXPECT_TRUE(input.clear_key);
    // The keys arrive in the reverse of the list order and still reach their own fields.
    const auto access = agents::AccessConfig::read(
        json::parse(R"({"readLibrary":true,"readFiles":false,"hostIds":["a","a"]})"));
    // The repeated "a" is kept: reading does not remove duplicate host ids.
    EXPECT_EQ(access.host_ids.size(), 2u);
    EXPECT_TRUE(access.read_library);
    // This action spells its key `expected_revision`, unlike the camelCase `expectedRevision` of
    // CredentialSharing.
    const auto action = sync::Action::read(
        json::parse(R"({"kind":"resolve","index":3,"remote":true,"expected_revision":9})"));
    EXPECT_EQ(action.kind, sync::Action::Kind::Resolve);
    EXPECT_EQ(action.index, 3u);
    EXPECT_TRUE(action.remote);
    EXPECT_EQ(action.expected_revision, 9u);
    // The stored AI settings are written as they are read.
    const auto config = ai::Config::read(json::parse(R"(["openai","https://x","m","k"])"));
    // The array form goes in and the object form comes out, with keys in field-list order. The
    // comparison is on text, so a changed key order or added spacing fails here too.
    EXPECT_EQ(config.to_json().view(),
              R"({"provider":"openai","baseUrl":"https://x","model":"m","apiKey":"k"})");
}
