#include "tolvane/common/error.hpp"
#include "tolvane/vault/records.hpp"

#include <limits>

// Host resolution through the group chain, and the host and group upserts. The upserts change the
// document only as a whole: a changed copy that validates replaces it.
namespace tolvane::vault::records {
namespace {

template <class T> T* find_by_id(List<T>& records, std::string_view id) noexcept {
    for (auto& record : records)
        if (record.id.view() == id)
            return &record;
    return nullptr;
}

template <class T> const T* find_by_id(const List<T>& records, std::string_view id) noexcept {
    return find_by_id(const_cast<List<T>&>(records), id);
}

// Gives a record offered without an id a fresh one.
void assign_id(Text& id) {
    if (id.empty())
        id = Text(new_id());
}

} // namespace

ResolvedHost VaultData::resolve(std::string_view host_id) const {
    validate();
    const Host* host = find_by_id(hosts, host_id);
    if (host == nullptr)
        throw Error("Host not found");

    // The chain from the host's own group up to the root; validation bounds its length.
    std::vector<const Group*> chain;
    for (const std::optional<Text>* link = &host->group_id; *link;) {
        const Group* group = find_by_id(groups, (*link)->view());
        if (group == nullptr)
            throw Error("Group not found");
        chain.push_back(group);
        link = &group->parent_id;
    }

    ResolvedHost out;
    out.address = std::string(host->address.view());
    std::string_view username;
    std::optional<std::string_view> identity;
    // Root first, so a group nearer the host wins over its ancestors, field by field.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const Group& group = **it;
        if (group.port)
            out.port = *group.port;
        if (group.username)
            username = *group.username;
        if (group.identity_id)
            identity = *group.identity_id;
    }
    // The host can override what its groups supply, never clear it.
    if (host->port)
        out.port = *host->port;
    if (!host->username.empty())
        username = host->username;
    if (host->identity_id)
        identity = *host->identity_id;

    if (username.empty())
        throw Error("An SSH username is required");
    out.username = std::string(username);
    if (identity)
        out.identity_id = std::string(*identity);
    return out;
}

void VaultData::upsert_host(Host host) {
    assign_id(host.id);
    if (const Host* stored = find_by_id(hosts, host.id.view())) {
        if (stored->version != host.version)
            throw Error("Host changed; reload before saving");
        if (stored->version == std::numeric_limits<std::uint64_t>::max())
            throw Error("Host version exhausted");
    } else if (host.version != 0) {
        throw Error("New host version must be zero");
    }

    VaultData changed = clone();
    if (Host* stored = find_by_id(changed.hosts, host.id.view())) {
        host.version = stored->version + 1;
        *stored = std::move(host);
    } else {
        host.version = 1;
        changed.hosts.push_back(std::move(host));
    }
    changed.validate();
    *this = std::move(changed);
}

void VaultData::upsert_group(Group group) {
    assign_id(group.id);
    VaultData changed = clone();
    if (Group* stored = find_by_id(changed.groups, group.id.view()))
        *stored = std::move(group);
    else
        changed.groups.push_back(std::move(group));
    changed.validate();
    *this = std::move(changed);
}

} // namespace tolvane::vault::records
