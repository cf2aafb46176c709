#include "tolvane/app/sync/sync.hpp"

#include "tolvane/app/vault/unlocked.hpp"
#include "tolvane/common/error.hpp"

namespace tolvane::app::sync {

using sync_client::state::State;

Configuration Configuration::read(const json::Value& value) {
    json::ObjectReader in(value, "Configuration",
                          {"server", "caPem", "accountName", "vaultId", "rootPublicKey"});
    Configuration c;
    c.server = in.string("server");
    c.ca_pem = in.string("caPem");
    c.account_name = in.string("accountName");
    c.vault_id = in.optional_string("vaultId");
    c.root_public_key = in.optional_string("rootPublicKey");
    return c;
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
