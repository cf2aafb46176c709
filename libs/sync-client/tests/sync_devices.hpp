#pragma once

// Devices of one sync vault set up against the sync service double with real keys: the first device
// signs in, enrolls and grants itself with the vault authorization key; a second one joins and is granted
// by the first. Also builds journal entries by hand, so tests can hand the cycle any change they like.

#include "service_fixture.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/sync_client/client.hpp"
#include "tolvane/sync_client/replication.hpp"
#include "tolvane/sync_client/rotation.hpp"
#include "tolvane/sync_protocol/grant.hpp"
#include "tolvane/sync_protocol/key_transfer.hpp"
#include "tolvane/sync_protocol/manifest.hpp"
#include "tolvane/sync_protocol/primitives.hpp"
#include "tolvane/sync_protocol/storage.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace tolvane::sync_client::testing {

namespace sp = tolvane::sync_protocol;

// One device: its vault document and the encoded state of its last save, written as the application's
// save callback writes them (a merged shared document applied onto the vault).
struct SyncedDevice {
    vault::records::VaultData data;
    std::string saved;
    int saves = 0;
    std::function<void(const state::State&)> on_save;

    client::Save save() {
        return [this](const state::State& s, const state::Document* document) {
            if (on_save)
                on_save(s);
            if (document)
                data = merge::apply(data, document->value());
            ++saves;
            saved = std::string(s.encode().view());
        };
    }
    state::State state() const { return state::State::decode(saved); }
};

class Vault {
public:
    Vault(async::Runtime& runtime, const SyncService& service)
        : runtime_(runtime)
        , s_(service)
        , account_(DoubleAccount::create(service, "cycle-")) {}

    client::Client client(const SyncedDevice& d) {
        return client::Client(runtime_.blocking_executor(), d.state());
    }

    // A new sync vault whose first device holds its self-grant.
    void first(SyncedDevice& a) {
        auto c = signed_in(
            state::configure({s_.url, s_.ca("ca.pem"), account_.name, std::nullopt, std::nullopt}), a);
        const sp::Enrollment enrollment = enroll(c);
        auto keys = sp::decode<sp::kSyncKeysSize>(c.state().keys.view());
        sp::SignedGrant signed_grant = grant_for(c.state(), enrollment, keys);
        const auto own = sp::decode<sp::kKeySize>(c.state().signing_secret.view());
        const std::string proof =
            sp::sign(own.span(), signed_grant.grant.bootstrap_transcript(signed_grant.root_public_key,
                                                                         signed_grant.signature));
        post_grant(c, signed_grant, proof);
        c.state().grant = signed_grant;
        c.state().stage = "Ready to sync";
        c.checkpoint(a.save());
        vault_id = c.state().vault_id;
        root_public_key = c.state().root_public_key;
    }

    // A device joining the vault, granted by `granter` (whose session is bound first).
    void join(SyncedDevice& b, SyncedDevice& granter) {
        auto c = signed_in(
            state::configure({s_.url, s_.ca("ca.pem"), account_.name, vault_id, root_public_key}), b);
        admit(c, b, granter);
    }

    // A removed device approved again under its own device id: a new enrollment, and a new grant at the
    // granter's epoch installed over the one it held.
    void rejoin(SyncedDevice& b, SyncedDevice& granter) {
        auto c = client(b);
        admit(c, b, granter);
    }

    // Runs one sync cycle of the device over its vault; the sentence of its failure, or "" on success.
    std::string sync(SyncedDevice& d) {
        auto c = client(d);
        const vault::records::VaultData document = d.data.clone();
        try {
            run_flow([&]() -> boost::asio::awaitable<void> { co_await c.sync_once(d.save(), document); });
        } catch (const Error& e) {
            return e.sentence();
        }
        return "";
    }

    template <class F> void run_flow(F&& flow) {
        ::tolvane::sync_client::testing::run_flow(runtime_, std::forward<F>(flow));
    }

    std::string route(const std::string& rest) const { return "/v1/vaults/" + vault_id + "/" + rest; }

    // A journal entry by `signer` over `document` at the revision after `revision` on `parent`: encrypted
    // by build(), then (after a test changed what it wants) signed and wrapped by finish().
    struct Built {
        sp::Manifest manifest;
        std::vector<unsigned char> object;
        sp::Change change;
    };
    static Built build(const state::State& signer, std::uint64_t revision, const std::string& parent,
                       const json::Value& document, std::uint64_t epoch = 1,
                       std::optional<std::string_view> keys = std::nullopt) {
        Built b;
        sp::Manifest& m = b.manifest;
        m.vault_id = signer.vault_id;
        m.device_id = signer.device_id;
        m.grant_id = signer.grant->grant.grant_id;
        m.commit_id = new_id();
        m.base_revision = revision;
        m.parent_commit_id = parent;
        m.epoch = epoch;
        b.object = replication::encrypt(keys ? *keys : signer.keys.view(), m, document);
        m.object_id = sp::digest(sp::Message(b.object));
        return b;
    }
    static void finish(const state::State& signer, Built& b, std::string_view padding = {}) {
        const auto secret = sp::decode<sp::kKeySize>(signer.signing_secret.view());
        const sp::SignedManifest sm{b.manifest, sp::sign(secret.span(), b.manifest.transcript())};
        const std::string envelope = sm.to_json() + std::string(padding);
        b.change.device_id = b.manifest.device_id;
        b.change.receipt = {b.manifest.commit_id, b.manifest.base_revision + 1, b.manifest.epoch};
        b.change.object_ids = {b.manifest.object_id};
        b.change.signed_envelope.assign(envelope.begin(), envelope.end());
    }
    static Built built(const state::State& signer, std::uint64_t revision, const std::string& parent,
                       const json::Value& document) {
        Built b = build(signer, revision, parent, document);
        finish(signer, b);
        return b;
    }

    static json::Value change_json(const sp::Change& c) {
        return json::Value{{"deviceId", c.device_id},
                           {"receipt",
                            {{"commitId", c.receipt.commit_id},
                             {"revision", c.receipt.revision},
                             {"epoch", c.receipt.epoch}}},
                           {"objectIds", c.object_ids},
                           {"signedEnvelope", c.signed_envelope}};
    }

    void store_object(const std::string& object_id, const std::vector<unsigned char>& bytes) {
        control(s_, "/__test/object",
                json::Value{{"vaultId", vault_id}, {"objectId", object_id}, {"hex", hex::encode(bytes)}});
    }
    // Appends the entries to the journal and stores their objects under the ids the changes name.
    void append(const std::vector<Built>& entries) {
        json::Value list = json::Value::array();
        json::Value objects = json::Value::object();
        for (const auto& e : entries) {
            list.push_back(change_json(e.change));
            objects[e.manifest.object_id] = hex::encode(e.object);
        }
        control(s_, "/__test/journal",
                json::Value{{"vaultId", vault_id}, {"changes", list}, {"objects", objects}});
    }
    void truncate(std::size_t keep) {
        control(s_, "/__test/truncate", json::Value{{"vaultId", vault_id}, {"keep", keep}});
    }

    // A rotation to `epoch` prepared by `signer`, at the journal position (revision, parent): every
    // member re-granted with `new_keys` sealed to it, the previous keys wrapped, both signatures made.
    static sp::Rotation rotation(const state::State& signer, std::uint64_t epoch,
                                 std::vector<sp::SignedGrant> members, std::string_view new_keys,
                                 std::optional<std::string> remove_device) {
        const auto keys = sp::decode<sp::kSyncKeysSize>(new_keys);
        const auto root = sp::decode<sp::kKeySize>(new_keys.substr(64));
        sp::Rotation r;
        r.request_id = new_id();
        r.vault_id = signer.vault_id;
        r.epoch = epoch;
        r.remove_device = std::move(remove_device);
        r.base_revision = signer.revision;
        r.parent_commit_id = signer.head_commit_id;
        r.signer_grant_id = signer.grant->grant.grant_id;
        for (auto member : members) {
            member.grant.epoch = epoch;
            member.grant.envelope = sp::seal_keys(member.grant, keys.span());
            member.signature = sp::sign(root.span(), member.grant.transcript());
            r.recipients.push_back(std::move(member));
        }
        std::sort(r.recipients.begin(), r.recipients.end(),
                  [](const auto& x, const auto& y) { return x.grant.grant_id < y.grant.grant_id; });
        r.history = std::string(rotation::wrap(new_keys, signer.keys.view(), r).view());
        const auto device = sp::decode<sp::kKeySize>(signer.signing_secret.view());
        const std::string transcript = r.transcript();
        r.root_signature = sp::sign(root.span(), transcript);
        r.device_signature = sp::sign(device.span(), transcript);
        return r;
    }

    std::string vault_id;
    std::string root_public_key;

private:
    // Enrolls the signed-in device `b` and has `granter` (whose session is bound first) grant it.
    void admit(client::Client& c, SyncedDevice& b, SyncedDevice& granter) {
        const sp::Enrollment enrollment = enroll(c);
        auto g = client(granter);
        run_flow([&]() -> boost::asio::awaitable<void> {
            const SecretString token = co_await g.authenticated(granter.save());
            co_await g.bind(SecretString(token.view()));
        });
        auto keys = sp::decode<sp::kSyncKeysSize>(g.state().keys.view());
        sp::SignedGrant signed_grant = grant_for(g.state(), enrollment, keys);
        post_grant(g, signed_grant, std::nullopt);
        const auto exchange = sp::decode<sp::kKeySize>(c.state().exchange_secret.view());
        const sp::SyncKeys opened = sp::open_keys(signed_grant, root_public_key, exchange.span());
        std::string hex_keys =
            hex::encode(std::span<const unsigned char>(opened.content_key.data(), 32)) +
            hex::encode(std::span<const unsigned char>(opened.authorization_secret.data(), 32));
        c.state().keys = SecretString(hex_keys);
        c.state().epoch = signed_grant.grant.epoch;
        c.state().grant = signed_grant;
        c.state().stage = "Ready to sync";
        c.checkpoint(b.save());
    }

    client::Client signed_in(state::State fresh, SyncedDevice& d) {
        client::Client c(runtime_.blocking_executor(), std::move(fresh));
        const client::Save save = d.save();
        run_flow([&] { return c.password(save, SecretString(account_.password)); });
        run_flow([&] { return c.mfa(save, "TOTP", SecretString(account_.totp(s_))); });
        return c;
    }

    sp::Enrollment enroll(client::Client& c) {
        sp::Enrollment out;
        run_flow([&]() -> boost::asio::awaitable<void> {
            const auto secret = sp::decode<sp::kKeySize>(c.state().signing_secret.view());
            json::Value body{{"exchangePublicKey", c.state().exchange_public_key},
                             {"requestId", new_id()},
                             {"signingPublicKey", sp::public_key(secret.span())}};
            out = co_await c.transport().json<sp::Enrollment>(
                transport::Method::Post, "/v1/vaults/" + c.state().vault_id + "/enrollments",
                SecretString(c.state().tokens->access_token.view()), transport::JsonBody(body));
        });
        return out;
    }

    static sp::SignedGrant grant_for(const state::State& granter, const sp::Enrollment& enrollment,
                                     const sp::SecretArray<sp::kSyncKeysSize>& keys) {
        sp::SignedGrant sg;
        sg.grant.grant_id = new_id();
        sg.grant.enrollment = enrollment;
        sg.grant.epoch = granter.epoch;
        sg.grant.envelope = sp::seal_keys(sg.grant, keys.span());
        const std::span<const unsigned char, sp::kKeySize> root(keys.data() + 32, 32);
        sg.root_public_key = sp::public_key(root);
        sg.signature = sp::sign(root, sg.grant.transcript());
        EXPECT_EQ(sg.root_public_key, granter.root_public_key);
        return sg;
    }

    void post_grant(client::Client& c, const sp::SignedGrant& sg, const std::optional<std::string>& proof) {
        run_flow([&]() -> boost::asio::awaitable<void> {
            json::Value body{{"bootstrapProof", proof ? json::Value(*proof) : json::Value()},
                             {"signedGrant", json::parse(sg.to_json())}};
            co_await c.transport().empty(
                transport::Method::Post, "/v1/vaults/" + c.state().vault_id + "/device-grants",
                SecretString(c.state().tokens->access_token.view()), transport::JsonBody(body));
        });
    }

    async::Runtime& runtime_;
    const SyncService& s_;
    DoubleAccount account_;
};

} // namespace tolvane::sync_client::testing
