/*
 * Applies single edits in place to a VaultData document: hosts with their identities, groups,
 * snippets and workspace layouts. Nothing here locks or saves; a refused edit is reported by
 * throwing Error. Host edits also tend the identity list, adding an identity for a new credential
 * and dropping the one a host leaves behind once no host or group names it. A separate pair
 * compares two states of the document: identity_reach has to be taken before an edit, and
 * refuse_new_identity_reach then holds the edited document against it.
 */
#include "tolvane/app/vault/edits.hpp"

#include "tolvane/common/error.hpp"

#include <algorithm>

namespace tolvane::app::edits {

namespace records = vault::records;

namespace {

// Groups count as well as hosts, since a host can take its identity from its group chain. Looking
// at hosts alone would let the sweep delete an identity a group still names.
bool names_identity(const records::VaultData& data, std::string_view id) {
    auto host_names = [&](const records::Host& h) {
        return h.identity_id && h.identity_id->view() == id;
    };
    auto group_names = [&](const records::Group& g) {
        return g.identity_id && g.identity_id->view() == id;
    };
    return std::any_of(data.hosts.begin(), data.hosts.end(), host_names) ||
           std::any_of(data.groups.begin(), data.groups.end(), group_names);
}

// Only the identity a host named before is swept; other unreferenced identities stay.
void remove_if_orphaned(records::VaultData& data, const std::optional<records::Text>& previous) {
    if (!previous || names_identity(data, previous->view()))
        return;
    std::erase_if(data.identities,
                  [&](const records::Identity& i) { return i.id.view() == previous->view(); });
}

template <class List> auto find_by_id(List& list, std::string_view id) {
    return std::find_if(list.begin(), list.end(), [&](const auto& item) { return item.id.view() == id; });
}

} // namespace

void save_host(records::VaultData& data, records::Host host, std::optional<Credential> credential,
               std::optional<CredentialSharing> sharing) {
    // Copied before upsert_host puts the new record in place, while the old identity id can still
    // be read. It stays empty for a host not yet stored, and then nothing is swept.
    std::optional<records::Text> previous;
    if (!host.id.empty())
        if (auto stored = find_by_id(data.hosts, host.id.view()); stored != data.hosts.end())
            previous = stored->identity_id;

    // A credential becomes a new identity even when the host already names one. The earlier one is
    // swept at the end if nothing else names it.
    if (credential) {
        records::Identity identity;
        identity.id = records::Text(std::string_view(records::new_id()));
        identity.name = host.label;
        identity.kind = std::move(credential->kind);
        identity.secret = std::move(credential->secret);
        identity.key_passphrase = std::move(credential->passphrase);
        identity.sync_secret = false;
        host.identity_id = identity.id;
        data.identities.push_back(std::move(identity));
        credential.reset();
    }

    // Runs after the credential step, so sharing given along with a credential lands on the
    // identity just made. Only the host's own identity counts here, not one inherited from a
    // group; without one, turning sharing off does nothing and turning it on is refused.
    if (sharing) {
        if (host.identity_id) {
            auto identity = find_by_id(data.identities, host.identity_id->view());
            if (identity == data.identities.end())
                throw Error("Saved identity not found");
            identity->sync_secret = sharing->enabled;
        } else if (sharing->enabled) {
            throw Error("Select an explicit identity before sharing it");
        }
    }

    data.upsert_host(std::move(host));
    // Has to follow the upsert: until then the stored host still names the previous identity and
    // would keep it alive.
    remove_if_orphaned(data, previous);
}

namespace {

// A host's identity and port as its group chain fills them in (VaultData::resolve, without the checks the
// save makes later); the walk is bounded, since the document is not yet validated.
std::pair<std::optional<std::string>, std::uint16_t> reach_of(const records::VaultData& data,
                                                              const records::Host& host) {
    std::optional<std::string> identity;
    std::optional<std::uint16_t> port = host.port;
    if (host.identity_id)
        identity = std::string(host.identity_id->view());
    const std::optional<records::Text>* link = &host.group_id;
    // The nearest value wins, and identity and port are filled separately. A host without a port,
    // in a group without one whose parent has 2222, gets 2222; with none set anywhere it gets 22.
    // A missing group ends the walk, and a cycle ends after groups.size() + 1 steps.
    for (std::size_t steps = 0; *link && steps <= data.groups.size(); ++steps) {
        auto group = find_by_id(data.groups, (*link)->view());
        if (group == data.groups.end())
            break;
        if (!identity && group->identity_id)
            identity = std::string(group->identity_id->view());
        if (!port && group->port)
            port = group->port;
        link = &group->parent_id;
    }
    return {std::move(identity), port.value_or(22)};
}

} // namespace

IdentityReach identity_reach(const records::VaultData& data) {
    IdentityReach reach;
    for (const auto& identity : data.identities)
        reach.identities.emplace(identity.id.view());
    for (const auto& host : data.hosts) {
        auto [identity, port] = reach_of(data, host);
        if (identity)
            reach.reached.emplace(std::move(*identity), std::string(host.address.view()), port);
    }
    return reach;
}

// Compares whole triples of identity, address and port, so an edit to a group is caught through
// the hosts below it. If a known identity was reached only at port 22 of an address and the edit
// makes that 2222, the triple is new and the edit is refused. A second host with an already
// present triple passes.
void refuse_new_identity_reach(const IdentityReach& before, const records::VaultData& after) {
    for (const auto& entry : identity_reach(after).reached) {
        // An identity made from a credential given with this very edit holds nothing the page did not send.
        if (before.identities.contains(std::get<0>(entry)) && !before.reached.contains(entry))
            throw Error(std::string(kIdentityEndpointNeedsUser));
    }
}

void delete_host(records::VaultData& data, std::string_view id, std::uint64_t version) {
    auto host = find_by_id(data.hosts, id);
    if (host == data.hosts.end())
        throw Error("Host not found");
    // The caller has to name the version it last saw, so a delete based on stale data is refused.
    if (host->version != version)
        throw Error("Host changed; reload before deleting");
    // Copied out because the erase invalidates the iterator. The sweep comes after the erase, or
    // the host being deleted would still count as a user of the identity.
    std::optional<records::Text> previous = host->identity_id;
    data.hosts.erase(host);
    remove_if_orphaned(data, previous);
}

void save_group(records::VaultData& data, records::Group group) {
    data.upsert_group(std::move(group));
}

void save_snippet(records::VaultData& data, records::Snippet snippet) {
    if (snippet.id.empty())
        snippet.id = records::Text(std::string_view(records::new_id()));
    // An id that is not found is added as given, not refused as in save_layout.
    if (auto stored = find_by_id(data.snippets, snippet.id.view()); stored != data.snippets.end())
        *stored = std::move(snippet);
    else
        data.snippets.push_back(std::move(snippet));
}

void delete_snippet(records::VaultData& data, std::string_view id) {
    std::erase_if(data.snippets, [&](const records::Snippet& s) { return s.id.view() == id; });
}

void save_layout(records::VaultData& data, records::WorkspaceTemplate layout) {
    if (layout.id.empty()) {
        layout.id = records::Text(std::string_view(records::new_id()));
        data.layouts.push_back(std::move(layout));
        return;
    }
    // A set id that is not stored means the layout is gone; refusing it keeps a late save from
    // bringing it back.
    auto stored = find_by_id(data.layouts, layout.id.view());
    if (stored == data.layouts.end())
        throw Error("Workspace was deleted; reload before saving");
    *stored = std::move(layout);
}

void delete_layout(records::VaultData& data, std::string_view id) {
    if (find_by_id(data.layouts, id) == data.layouts.end())
        throw Error("Workspace not found");
    std::erase_if(data.layouts, [&](const records::WorkspaceTemplate& l) { return l.id.view() == id; });
}

} // namespace tolvane::app::edits
