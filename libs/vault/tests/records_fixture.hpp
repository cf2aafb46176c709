#pragma once

#include "tolvane/common/error.hpp"
#include "tolvane/vault/records.hpp"

#include <functional>
#include <string>
#include <string_view>

// Shared documents for the record tests.
namespace tolvane::vault::records::fixture {

inline const std::string kHost1 = "11111111111111111111111111111111";
inline const std::string kHost2 = "22222222222222222222222222222222";
inline const std::string kGroup1 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
inline const std::string kGroup2 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2";
inline const std::string kIdentity1 = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1";
inline const std::string kIdentity2 = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";
inline const std::string kSnippet1 = "ccccccccccccccccccccccccccccccc1";
inline const std::string kSnippet2 = "ccccccccccccccccccccccccccccccc2";
inline const std::string kLayout1 = "ddddddddddddddddddddddddddddddd1";
inline const std::string kLayout2 = "ddddddddddddddddddddddddddddddd2";
inline const std::string kLayout3 = "ddddddddddddddddddddddddddddddd3";

// A valid document using every record type and form, in canonical compact form: device-local texts,
// optional values present and absent, escapes, non-ASCII text, the two-pane form, a split tree and a
// layout with neither.
inline const std::string kRichDocument =
    R"({"syncState":"journal","aiState":"{\"provider\":\"x\"}","agentHistory":"h","editorDrafts":"d",)"
    R"("schema":1,)"
    R"("hosts":[)"
    R"({"id":"11111111111111111111111111111111","version":3,"label":"web \"prod\" Büro",)"
    R"("address":"web.example.com","port":2222,"username":"deploy",)"
    R"("identityId":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1","groupId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2",)"
    R"("tags":["prod","eu"],"notes":"line1\nline2\t\u001b/"},)"
    R"({"id":"22222222222222222222222222222222","version":1,"label":"db","address":"10.0.0.5","port":null,)"
    R"("username":"","identityId":null,"groupId":null,"tags":[],"notes":""}],)"
    R"("groups":[)"
    R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1","label":"root","parentId":null,"username":"admin","port":22,)"
    R"("identityId":null},)"
    R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2","label":"child","parentId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1",)"
    R"("username":null,"port":null,"identityId":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1"}],)"
    R"("identities":[)"
    R"({"id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb1","name":"deploy key","kind":"privateKey",)"
    R"("secret":"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",)"
    R"("keyPassphrase":"pp","syncSecret":true},)"
    R"({"id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2","name":"pw","kind":"password","secret":"hunter2",)"
    R"("keyPassphrase":"","syncSecret":false}],)"
    R"("trusts":[{"address":"web.example.com","port":2222,"algorithm":"ssh-ed25519",)"
    R"("fingerprint":"SHA256:Zm9vYmFy"}],)"
    R"("snippets":[)"
    R"({"id":"ccccccccccccccccccccccccccccccc1","label":"disk","command":"df -h","tags":["ops"],)"
    R"("kind":"command","project":"","environment":"","hostId":null,"favorite":false,"notes":"","steps":[]},)"
    R"({"id":"ccccccccccccccccccccccccccccccc2","label":"deploy","command":"","tags":[],"kind":"runbook",)"
    R"("project":"shop","environment":"prod","hostId":"11111111111111111111111111111111","favorite":true,)"
    R"("notes":"careful","steps":[{"label":"pull","command":"git pull","expected":""},)"
    R"({"label":"restart","command":"systemctl restart app","expected":"active"}]}],)"
    R"("layouts":[)"
    R"({"id":"ddddddddddddddddddddddddddddddd1","label":"pair","tabs":[)"
    R"({"hostId":"11111111111111111111111111111111","title":"web"},)"
    R"({"hostId":"22222222222222222222222222222222","title":"db"}],)"
    R"("activeTab":0,"panes":[0,1],"orientation":"columns","ratio":50},)"
    R"({"id":"ddddddddddddddddddddddddddddddd2","label":"grid","tabs":[)"
    R"({"hostId":"11111111111111111111111111111111","title":"a"},)"
    R"({"hostId":"22222222222222222222222222222222","title":"b"},)"
    R"({"hostId":"33333333333333333333333333333333","title":"gone"}],)"
    R"("activeTab":2,"panes":null,"tree":{"type":"split","orientation":"rows","ratio":40,)"
    R"("first":{"type":"leaf","tab":0},"second":{"type":"split","orientation":"columns","ratio":60,)"
    R"("first":{"type":"leaf","tab":1},"second":{"type":"leaf","tab":2}}},"orientation":"columns","ratio":50},)"
    R"({"id":"ddddddddddddddddddddddddddddddd3","label":"single","tabs":[)"
    R"({"hostId":"22222222222222222222222222222222","title":"db"}],)"
    R"("activeTab":0,"panes":null,"orientation":"rows","ratio":20}]})";

inline VaultData rich_document() {
    return read_document(kRichDocument);
}

inline VaultData empty_document() {
    return VaultData{};
}

inline Host host(std::string_view id, std::string_view username = "root") {
    Host h;
    h.id = Text(id);
    h.version = 1;
    h.label = "host";
    h.address = "host.example.com";
    h.username = Text(username);
    return h;
}

inline Group group(std::string_view id, std::optional<std::string_view> parent = std::nullopt) {
    Group g;
    g.id = Text(id);
    g.label = "group";
    if (parent)
        g.parent_id = Text(*parent);
    return g;
}

inline Identity identity(std::string_view id) {
    Identity i;
    i.id = Text(id);
    i.name = "key";
    i.kind = "password";
    i.secret = "secret";
    return i;
}

// A 32-digit identifier made from a number, for documents with many records.
inline std::string numbered_id(std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(32, '0');
    for (std::size_t i = 0; i < 32 && n != 0; ++i, n >>= 4)
        id[31 - i] = kHex[n & 0xf];
    return id;
}

// The sentence of the error `f` throws, or "(no error)".
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace tolvane::vault::records::fixture
