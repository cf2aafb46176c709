#pragma once

#include "service_fixture.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/sync_client/client.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Devices of one sync vault against the sync service double: each keeps the state of its last successful
// save, as its vault would, and every flow runs on a client rebuilt from that state, as the next sync
// operation builds it.
namespace tolvane::sync_client::testing {

struct Device {
    std::string saved; // the encoded state of the last successful save
    std::vector<state::State> history;
    // When set, how many requests the double had logged at each save (history's companion).
    std::function<std::size_t()> log_size;
    std::vector<std::size_t> log_sizes;
    client::Save save = [this](const state::State& state, const state::Document*) {
        history.push_back(state::State::decode(state.encode().view()));
        if (log_size)
            log_sizes.push_back(log_size());
        saved = std::string(state.encode().view());
    };

    state::State state() const { return state::State::decode(saved); }
};

class SyncDevices : public SyncFixture {
protected:
    client::Client client_of(const Device& d) {
        return client::Client(runtime.blocking_executor(), d.state());
    }

    // A device configured (a new sync vault, or joining `vault_of`) and signed in with password and TOTP.
    std::unique_ptr<Device> signed_in(const Device* vault_of = nullptr) {
        auto d = std::make_unique<Device>();
        std::optional<state::State> joined;
        if (vault_of)
            joined = vault_of->state();
        state::State fresh = state::configure(
            {s->url, s->ca("ca.pem"), account,
             joined ? std::optional<std::string_view>(joined->vault_id) : std::nullopt,
             joined ? std::optional<std::string_view>(joined->root_public_key) : std::nullopt});
        client::Client c(runtime.blocking_executor(), std::move(fresh));
        go([&] { return c.password(d->save, SecretString(password)); });
        go([&] { return c.mfa(d->save, "TOTP", SecretString(totp())); });
        return d;
    }

    // Records the double's log position at each of the device's saves from now on.
    void watch(Device& d) {
        d.log_sizes.assign(d.history.size(), 0);
        d.log_size = [this] {
            return json::parse(control(*s, "/__test/log", std::nullopt)).size();
        };
    }

    // Whether the first save whose state `holds` was made before the first logged request that `names`
    // arrived at the double; false when either is missing.
    template <class Holds, class Names>
    bool saved_before_sent(const Device& d, Holds&& holds, Names&& names) {
        const auto log = json::parse(control(*s, "/__test/log", std::nullopt));
        std::size_t request = log.size();
        for (std::size_t i = 0; i < log.size() && request == log.size(); ++i)
            if (names(log[i]))
                request = i;
        for (std::size_t j = 0; j < d.history.size(); ++j)
            if (holds(d.history[j]))
                return request < log.size() && d.log_sizes.at(j) <= request;
        return false;
    }

    std::string enroll(Device& d) {
        auto c = client_of(d);
        return sentence([&] { return c.enroll(d.save); });
    }

    std::vector<sync_protocol::Enrollment> pending(Device& d) {
        auto c = client_of(d);
        std::vector<sync_protocol::Enrollment> out;
        go([&]() -> boost::asio::awaitable<void> { out = co_await c.pending(d.save); });
        return out;
    }

    std::string approve(Device& d, const sync_protocol::Enrollment& e, std::string digest) {
        auto c = client_of(d);
        return sentence([&] { return c.approve(d.save, e, std::move(digest)); });
    }

    // A first device that created the vault and one joined and approved through the real flows.
    std::pair<std::unique_ptr<Device>, std::unique_ptr<Device>> two_devices() {
        auto a = signed_in();
        EXPECT_EQ(enroll(*a), "(no error)");
        auto b = signed_in(a.get());
        EXPECT_EQ(enroll(*b), "Waiting for approval on your trusted device");
        const auto e = *b->state().enrollment;
        EXPECT_EQ(approve(*a, e, e.digest()), "(no error)");
        EXPECT_EQ(enroll(*b), "(no error)");
        return {std::move(a), std::move(b)};
    }

    std::string vault_path(const Device& d, const std::string& rest) {
        return "/v1/vaults/" + d.state().vault_id + "/" + rest;
    }

    // Request log entries of one route in arrival order.
    std::vector<json::Value> log_of(const std::string& path, const std::string& method) {
        std::vector<json::Value> out;
        for (auto& entry : logged(*s, path))
            if (entry["method"] == method)
                out.push_back(entry);
        return out;
    }
};

} // namespace tolvane::sync_client::testing
