// The connection manager and its commands without an SSH server: credentials, argument and start
// refusals, rows, limits of the terminal arguments, and slots that fail or never get an answer.

#include "connections_support.hpp"

namespace tolvane::app::test {
namespace {

using session::KeyAuthentication;
using session::PasswordAuthentication;

// Credential is filled with the vault's own text type, so the pinned start below needs this
// conversion for each of its three fields.
vault::records::Text text(std::string_view value) {
    return vault::records::Text(value);
}

// authentication() either returns a variant or throws. Each outcome is reduced to one word or
// sentence, so that accepted and refused inputs can share a table.
TEST(ConnectionsCredential, SizesAndKindsAtTheirLimits) {
    // Exactly the largest secret allowed. It must pass both as a password and as a private key,
    // while one more character, key + "k", must be refused.
    const std::string key(kMaxCredentialSecretBytes, 'k');
    struct Case {
        std::string kind, secret, passphrase,
            expected; // expected: "password", "key", "key+pass" or a sentence
    } cases[] = {
        {"password", "x", "", "password"},
        {"password", key, "", "password"},
        {"password", key + "k", "", "Invalid credential size"},
        {"password", "", "", "Invalid credential size"},
        {"privateKey", key, "", "key"}, // an empty passphrase means none
        {"privateKey", "k", std::string(kMaxCredentialPassphraseBytes, 'p'), "key+pass"},
        {"privateKey", "k", std::string(kMaxCredentialPassphraseBytes + 1, 'p'), "Invalid credential size"},
        // The size is checked before the kind.
        {"Password", "", "", "Invalid credential size"},
        {"Password", "x", "", "Unsupported identity type"},
        {"privatekey", "x", "", "Unsupported identity type"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            auto auth = authentication(c.kind, c.secret, c.passphrase);
            if (auto* p = std::get_if<PasswordAuthentication>(&auth)) {
                // Checks the content too, so a result of the right kind that carries a cut or
                // altered secret still fails.
                got = p->password.view() == c.secret ? "password" : "wrong password";
            } else {
                // If the variant held some third kind, std::get would throw
                // std::bad_variant_access, which the handler below does not catch, and the test
                // would fail.
                auto& k = std::get<KeyAuthentication>(auth);
                // An unset passphrase gives "key" and a set one must equal the input to give
                // "key+pass". A passphrase that is set but empty would therefore give "key+pass"
                // and fail the row that expects "key".
                got = k.private_key.view() != c.secret ? "wrong key"
                      : k.passphrase ? (k.passphrase->view() == c.passphrase ? "key+pass" : "?")
                                     : "key";
            }
        } catch (const Error& e) {
            got = e.what();
        }
        // Prints the lengths instead of the texts, which are what matters at the limits and keeps
        // a failure message short.
        EXPECT_EQ(got, c.expected) << c.kind << " " << c.secret.size() << "/" << c.passphrase.size();
    }
}

// Refusals of the start commands, each of which must leave no slot behind.
TEST(ConnectionsStart, RefusalsInOrderMakeNoSlot) {
    // One vault serves every row, so the single look at the slot list at the end covers them all.
    OpenVault vault;
    const std::string good = password_credential("pw");
    const std::string target = R"({"address":"127.0.0.1","port":22,"username":"u"})";
    // The rows separate two stages. Port 0 fits a u16, so it is read and then refused as an
    // endpoint, while 65536 and -1 already fail while the arguments are read. A target may also be
    // an array, taken by position, and then needs exactly three elements.
    struct Case {
        std::string command, args, expected;
    } cases[] = {
        {"session_quick_start",
         R"({"target":{"address":"127.0.0.1","port":0,"username":"u"},"credential":)" + good + "}",
         "Invalid SSH endpoint"},
        {"session_quick_start",
         R"({"target":{"address":"a b","port":22,"username":"u"},"credential":)" + good + "}",
         "Invalid SSH endpoint"},
        {"session_quick_start",
         R"({"target":{"address":"","port":22,"username":"u"},"credential":)" + good + "}",
         "Invalid text field"},
        {"session_quick_start",
         R"({"target":{"address":"h","port":22,"username":"   "},"credential":)" + good + "}",
         "An SSH username is required"},
        {"session_quick_start", R"({"target":)" + target + "}",
         "Choose one saved identity or a session-only credential"},
        {"session_quick_start",
         R"({"target":)" + target + R"(,"identityId":"00000000000000000000000000000001","credential":)" +
             good + "}",
         "Choose one saved identity or a session-only credential"},
        {"session_quick_start",
         R"({"target":)" + target + R"(,"identityId":"00000000000000000000000000000001"})",
         "Saved identity not found"},
        {"session_quick_start",
         R"({"target":)" + target + R"(,"credential":{"kind":"password","secret":"","passphrase":""}})",
         "Invalid credential size"},
        {"session_quick_start",
         R"({"target":)" + target + R"(,"credential":{"kind":"token","secret":"x","passphrase":""}})",
         "Unsupported identity type"},
        {"session_quick_start",
         R"({"target":{"address":"h","port":22,"username":"u","extra":1},"credential":)" + good + "}",
         "invalid args `target` for command `session_quick_start`: unknown field `extra`, expected one of "
         "`address`, "
         "`port`, `username`"},
        {"session_quick_start", R"({"target":["h",65536,"u"],"credential":)" + good + "}",
         "invalid args `target` for command `session_quick_start`: invalid value: integer `65536`, expected "
         "u16"},
        {"session_quick_start", R"({"target":["h",-1,"u"],"credential":)" + good + "}",
         "invalid args `target` for command `session_quick_start`: invalid value: integer `-1`, expected "
         "u16"},
        {"session_quick_start", R"({"target":["h",22],"credential":)" + good + "}",
         "invalid args `target` for command `session_quick_start`: invalid length 2, expected struct "
         "QuickTarget "
         "with 3 elements"},
        {"session_start", R"({"hostId":"00000000000000000000000000000009"})", "Host not found"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vault.harness.err(c.command, c.args), c.expected) << c.args;
    // A slot made before its request was refused would show up here as a row.
    EXPECT_EQ(vault.harness.ok("session_views"), "[]");
}

TEST(ConnectionsStart, SavedHostNeedsACredentialAndAPinnedStartAChangedVaultRefuses) {
    OpenVault vault;
    // The host is sent with an empty id and version 0. The id to start it with is taken from the
    // snapshot in the reply, as is the revision used below.
    auto snapshot = json::parse(vault.harness.ok(
        "vault_save_host", R"({"host":{"id":"","version":0,"label":"web","address":"127.0.0.1","port":1,)"
                           R"("username":"u","identityId":null,"groupId":null,"tags":[],"notes":""}})"));
    std::string host = snapshot["hosts"][0]["id"].get<std::string>();
    // The host has no identity and the call brings no credential, so there is nothing to log in
    // with.
    EXPECT_EQ(vault.harness.err("session_start", R"({"hostId":")" + host + R"("})"),
              "A password or private key is required");

    // The connection manager is called directly here, so that the test can choose the revision and
    // lock epoch the start is pinned to.
    auto& connections = vault.application().connections();
    std::uint64_t revision = snapshot["revision"].get<std::uint64_t>();
    std::uint64_t epoch = vault.application().bridge().lock_epoch();
    // The credential is built anew on each call because it is moved into the start. A refusal
    // comes back as its sentence whether it is thrown at once or while the operation runs, since
    // run() rethrows through the future.
    auto pinned = [&](std::uint64_t r, std::uint64_t e) {
        try {
            Credential credential{text("password"), text("pw"), text("")};
            auto starting = connections.start_at_revision(host, std::move(credential), std::make_pair(r, e));
            return "slot " + vault.run(std::move(starting));
        } catch (const Error& error) {
            return std::string(error.what());
        }
    };
    // One half of the pair is wrong in each of these two calls, which shows that either mismatch
    // is enough for a refusal.
    EXPECT_EQ(pinned(revision + 1, epoch), "Host changed; review a new connection request");
    EXPECT_EQ(pinned(revision, epoch + 2), "Host changed; review a new connection request");
    // Only the prefix is compared because the slot id differs from run to run. Nothing has to
    // answer on the host's port: a start returns its slot id, and a failed connection shows later
    // in the slot's row.
    EXPECT_EQ(pinned(revision, epoch).substr(0, 5), "slot ");
}

TEST(ConnectionsStart, LockedVault) {
    OpenVault vault;
    vault.harness.ok("vault_lock");
    // The target is checked before the vault is looked at.
    EXPECT_EQ(vault.harness.err("session_quick_start", quick_args(0, "u", password_credential("pw"))),
              "Invalid SSH endpoint");
    // The same request with a usable port passes the target check and then meets the lock.
    EXPECT_EQ(vault.harness.err("session_quick_start", quick_args(22, "u", password_credential("pw"))),
              "Vault is locked");
    // No host has the id "x", yet the lock is what gets reported, so the lock is checked before
    // the host is looked up.
    EXPECT_EQ(vault.harness.err("session_start", R"({"hostId":"x"})"), "Vault is locked");
    EXPECT_EQ(vault.harness.err("session_views"), "Vault is locked");
    // Closing still works while locked, and an id without a slot is no error.
    EXPECT_EQ(vault.harness.ok("session_close", id_args("nope")), "null");
}

TEST(ConnectionsViews, RowsKeepTheirKeyOrderAndNulls) {
    OpenVault vault;
    // The kernel completes the TCP connection but no SSH banner ever arrives, so this slot stays
    // "connecting" for the row comparison below.
    LoopbackPort silent;
    LoopbackPort refused;
    // Closes the listener but keeps the port number, so a connection to it is refused.
    refused.stop();
    std::string waiting = vault.quick(silent.port(), password_credential("pw"));
    std::string failed = vault.quick(refused.port(), password_credential("pw"));
    // The opening runs in the background after the id is returned. Without this wait the second
    // row could still read "connecting" when the texts are compared.
    vault.wait_status(failed, "failed");
    auto rows = json::parse(vault.harness.ok("session_views"));
    ASSERT_EQ(rows.size(), 2u);
    // Rows come in the order the tabs were opened; every row has all nine keys, in order (the reply text is
    // compared: a parsed tree sorts its keys).
    std::string text = vault.harness.ok("session_views");
    // quick() logs in as "tester" and uses no saved host, hence the empty hostId and a label made
    // of user name and address.
    std::string first =
        R"({"id":")" + waiting +
        R"(","hostId":"","label":"tester@127.0.0.1","address":"127.0.0.1","username":"tester","port":)" +
        std::to_string(silent.port()) + R"(,"status":"connecting","error":null,"prompt":null})";
    std::string second =
        R"({"id":")" + failed +
        R"(","hostId":"","label":"tester@127.0.0.1","address":"127.0.0.1","username":"tester","port":)" +
        std::to_string(refused.port()) + R"(,"status":"failed","error":"Connection refused","prompt":null})";
    EXPECT_EQ(text, "[" + first + "," + second + "]");

    // Neither slot has a session: the terminal commands say so, and an unknown id is not found.
    EXPECT_EQ(vault.harness.err("session_events", id_args(waiting)), "Session is not connected");
    EXPECT_EQ(vault.harness.err("session_input", R"({"id":")" + failed + R"(","bytes":[1]})"),
              "Session is not connected");
    EXPECT_EQ(vault.harness.err("session_directory", id_args("nope")), "Session not found");
    // The silent peer has sent no host key, so the slot exists but has no question to answer.
    EXPECT_EQ(
        vault.harness.err("session_decide",
                          R"({"id":")" + waiting +
                              R"(","fingerprint":"SHA256:x","allow":true,"remember":false,"replace":false})"),
        "No host-key decision pending");
    EXPECT_EQ(vault.harness.err(
                  "session_decide",
                  R"({"id":"nope","fingerprint":"SHA256:x","allow":true,"remember":false,"replace":false})"),
              "Session not found");
    // No slot has the id "x", yet the sentence is about the byte: arguments are read in full
    // before the slot is looked up. 256 is one more than a u8 holds.
    EXPECT_EQ(vault.harness.err("session_input", R"({"id":"x","bytes":[256]})"),
              "invalid args `bytes` for command `session_input`: invalid value: integer `256`, expected u8");

    // Closing a slot that is still opening removes it; its opening ends cancelled.
    EXPECT_EQ(vault.harness.ok("session_close", id_args(waiting)), "null");
    // row() returns null when no row carries the id.
    EXPECT_TRUE(vault.row(waiting).is_null());
}

// A tunnel row: every key in order, the live status last, a missing error null.
TEST(ConnectionsViews, TunnelRowsKeepTheirKeyOrderAndNulls) {
    // The values follow the struct's field order. The closing {} leaves the error unset, which
    // must be written as null and not as an empty string.
    TunnelView row{"t1", 8080, "127.0.0.1", "db.internal", 5432, std::string(kTunnelLocal), true, 2, {}};
    EXPECT_EQ(to_json(row),
              R"({"id":"t1","localPort":8080,"localAddress":"127.0.0.1","remoteAddress":"db.internal",)"
              R"("remotePort":5432,"kind":"local","listening":true,"activeConnections":2,)"
              R"("lastError":null})");
    // A SOCKS tunnel has no fixed destination, so the empty address and port 0 are written as they
    // are, not as null. The vector overload wraps the rows in an array.
    TunnelView stopped{"t2", 1080, "127.0.0.1", "", 0, std::string(kTunnelSocks), false, 0, "Address in use"};
    EXPECT_EQ(to_json(std::vector<TunnelView>{stopped}),
              R"([{"id":"t2","localPort":1080,"localAddress":"127.0.0.1","remoteAddress":"","remotePort":0,)"
              R"("kind":"socks5","listening":false,"activeConnections":0,"lastError":"Address in use"}])");
}

// At lock time a slot without a session is cut off: "closed" at once, then "failed" when its cancelled
// opening ends; it is never served again.
TEST(ConnectionsLock, PendingSlotsCloseAndEndFailed) {
    OpenVault vault;
    LoopbackPort silent;
    // The peer never speaks, so the slot is still opening, without a session, when the lock comes.
    std::string waiting = vault.quick(silent.port(), password_credential("pw"));
    vault.harness.ok("vault_lock");
    // The vault must be open again before polling, because session_views is refused while it is
    // locked. The password is the one OpenVault created the vault with.
    vault.harness.ok("vault_unlock", unlock_args("correct horse battery", false));
    auto row = vault.wait_status(waiting, "failed");
    EXPECT_EQ(row["error"], "Connection canceled");
    EXPECT_TRUE(row["prompt"].is_null());
    // The slot keeps its row after the unlock, but its terminal commands now name the lock as the
    // reason instead of "Session is not connected".
    EXPECT_EQ(vault.harness.err("session_events", id_args(waiting)), "Vault was locked");
}

TEST(ConnectionsLimit, SixteenSlotsOfAnyStatusThenRefused) {
    OpenVault vault;
    LoopbackPort silent;
    LoopbackPort refused;
    refused.stop();
    std::vector<std::string> ids;
    // Even numbers go to the closed port and odd ones to the silent one, so eight slots fail and
    // eight stay connecting.
    for (int i = 0; i < 16; ++i)
        ids.push_back(vault.quick(i % 2 ? silent.port() : refused.port(), password_credential("pw")));
    // Slot 0 used the closed port. Once it is known to have failed, the refusal below proves that
    // a failed slot still takes up one of the 16 places.
    vault.wait_status(ids[0], "failed");
    EXPECT_EQ(
        vault.harness.err("session_quick_start", quick_args(silent.port(), "u", password_credential("pw"))),
        "This preview supports 16 concurrent tabs");
    // Closing the failed slot leaves 15, so the next start is the sixteenth again and is accepted.
    vault.harness.ok("session_close", id_args(ids[0]));
    EXPECT_TRUE(
        vault.harness.call("session_quick_start", quick_args(silent.port(), "u", password_credential("pw")))
            .ok());
}

} // namespace
} // namespace tolvane::app::test
