#include "tolvane/app/sync/sync.hpp"

#include "tolvane/app/vault/unlocked.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json_fields.hpp"

namespace tolvane::app::sync {

using sync_client::state::State;

namespace {

// Every key is checked before the fields are read in list order.
struct ConfigurationSchema {
    static constexpr json::Reading reading(std::type_identity<Configuration>) { return {.keys_first = true}; }
    static constexpr auto shape(std::type_identity<Configuration>) {
        using json::Field;
        using json::Need;
        return json::shape("struct Configuration", Field{"server", &Configuration::server},
                           Field{"caPem", &Configuration::ca_pem},
                           Field{"accountName", &Configuration::account_name},
                           Field{"vaultId", &Configuration::vault_id, Need::Optional},
                           Field{"rootPublicKey", &Configuration::root_public_key, Need::Optional});
    }
    static constexpr std::string_view page_name(std::type_identity<Configuration>) {
        return "SyncConfiguration";
    }
};

} // namespace

Configuration Configuration::read(const json::Value& value) {
    return json::read_record<ConfigurationSchema, Configuration>(value);
}

json::PageRecord page_record(std::type_identity<Configuration>) {
    return json::PageRecord::of<ConfigurationSchema, Configuration>();
}

Awaitable<View> status(const Bridge& bridge) {
    // The state is decoded and viewed under the vault mutex; an empty text means sync was never set up.
    // Named before the co_await (see common/async/async.hpp).
    auto pending = bridge.with_open_vault([](Unlocked& vault) {
        const auto& text = vault.data().sync_state;
        if (text.empty())
            return view_of(nullptr);
        const State state = State::decode(text.view());
        return view_of(&state);
    });
    co_return co_await std::move(pending);
}

Awaitable<View> configure(const Bridge& bridge, Configuration configuration) {
    auto pending = bridge.with_open_vault([configuration = std::move(configuration)](Unlocked& vault) {
        if (!vault.data().sync_state.empty())
            throw Error("Sync is already configured for this vault");
        const State state = sync_client::state::configure({configuration.server, configuration.ca_pem,
                                                           configuration.account_name, configuration.vault_id,
                                                           configuration.root_public_key});
        vault::records::VaultData next = vault.data().clone();
        // The encoded text moves into the document; the moved-from buffer wipes itself.
        next.sync_state = state.encode();
        vault.save(std::move(next));
        return view_of(&state);
    });
    co_return co_await std::move(pending);
}

} // namespace tolvane::app::sync
