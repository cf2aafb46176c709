/*
 * Answers the reading tools by turning stored records, session views and remote files into JSON.
 * The host, session and library tools fetch their data through `ToolAccess` and leave out what the
 * grant does not cover before a row is built. The file tools first pass through `granted_files`,
 * which exchanges a session id for the SFTP access of that session. A refusal is thrown as an
 * `Error`, and no state is kept between calls.
 */
#include "read_tools.hpp"

#include "tolvane/app/agents/agent.hpp"
#include "tolvane/app/agents/tool_access.hpp"
#include "tolvane/app/mcp/call_tool.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"
#include "tolvane/vault/records.hpp"

#include <string_view>
#include <utility>

namespace tolvane::app::mcp {

namespace records = vault::records;
namespace files = connection_core::files;

namespace {

// Stands in when a saved host has no port of its own.
constexpr std::uint16_t kDefaultSshPort = 22;

// Starts from an explicit array, so an empty list comes out as `[]` and not as null.
json::Value texts(const records::List<records::Text>& list) {
    json::Value out = json::Value::array();
    for (const auto& t : list)
        out.push_back(std::string(t.view()));
    return out;
}

// A missing text becomes null, so the key stays in the row.
json::Value optional_text(const std::optional<records::Text>& text) {
    return text ? json::Value(std::string(text->view())) : json::Value(nullptr);
}

// A library item is visible when it belongs to no host or to a granted one.
bool visible(const agents::AccessConfig& config, const records::Snippet& item) {
    // The presence test must come first, because `host_id` is dereferenced only on the right side.
    return !item.host_id || config.grants(item.host_id->view());
}

// The granted session's SFTP access.
Awaitable<std::shared_ptr<files::RemoteFiles>>
granted_files(agents::Agent& agent, const agents::AccessGrant& grant, const std::string& session_id) {
    auto session = co_await agents::ToolAccess(agent).granted_session(grant, session_id);
    // Checked before the file access is opened, so a session that is known but closed gets its own
    // sentence.
    if (session->is_closed())
        throw Error("Session is closed");
    co_return co_await files::session_files(std::move(session));
}

json::Value entry_value(const files::Entry& entry) {
    // Generic because the attributes need not share one type. An absent value becomes null, which
    // keeps an unknown size apart from a size of 0.
    auto optional = [](const auto& v) {
        return v ? json::Value(*v) : json::Value(nullptr);
    };
    // Remote names are bytes that need not be UTF-8, while JSON text must be. A name with replaced
    // parts may therefore not lead back to its file when a client sends it as a path.
    return {{"directory", entry.directory},
            {"modified", optional(entry.modified)},
            {"name", text::lossy_utf8(entry.name, text::Replacement::each_maximal_subpart)},
            {"permissions", optional(entry.permissions)},
            {"size", optional(entry.size)},
            {"symlink", entry.symlink}};
}

} // namespace

Awaitable<json::Value> hosts_list(agents::Agent& agent, const agents::AccessGrant& grant, NoArguments) {
    // Awaited once, before the loop; the loop itself never suspends, so the rows all come from one
    // snapshot.
    const Snapshot snapshot = co_await agents::ToolAccess(agent).snapshot();
    json::Value hosts = json::Value::array();
    // The host's own fields, without what its groups would lend it: the grant is for this record.
    for (const auto& host : snapshot.hosts) {
        if (!grant.config.grants(host.id.view()))
            continue;
        // `port` is a number in each row: a host without one is listed with 22.
        hosts.push_back({{"address", std::string(host.address.view())},
                         {"id", std::string(host.id.view())},
                         {"label", std::string(host.label.view())},
                         {"port", host.port.value_or(kDefaultSshPort)},
                         {"tags", texts(host.tags)},
                         {"username", std::string(host.username.view())}});
    }
    co_return json::Value{{"hosts", std::move(hosts)}};
}

Awaitable<json::Value> sessions_list(agents::Agent& agent, const agents::AccessGrant& grant, NoArguments) {
    const auto views = co_await agents::ToolAccess(agent).views();
    json::Value sessions = json::Value::array();
    for (const auto& view : views) {
        if (!grant.config.grants(view.host_id))
            continue;
        // The view is written out as text by its own `write` and parsed back, so the row takes its
        // fields from there and none are listed here. Buffer and writer are new for each view,
        // since the parser must see exactly one object.
        std::string row;
        json::Writer writer(row);
        write(writer, view);
        sessions.push_back(json::parse(row));
    }
    co_return json::Value{{"sessions", std::move(sessions)}};
}

// Applies the same `visible` test as `library_read`, so an item listed here can be read there
// under the same grant while it exists.
Awaitable<json::Value> library_list(agents::Agent& agent, const agents::AccessGrant& grant, NoArguments) {
    const Snapshot snapshot = co_await agents::ToolAccess(agent).snapshot();
    json::Value items = json::Value::array();
    // Summaries only: the bodies (command, notes, steps) are read one at a time with library_read.
    for (const auto& item : snapshot.snippets) {
        if (!visible(grant.config, item))
            continue;
        items.push_back({{"environment", std::string(item.environment.view())},
                         {"favorite", item.favorite},
                         {"hostId", optional_text(item.host_id)},
                         {"id", std::string(item.id.view())},
                         {"kind", std::string(item.kind.view())},
                         {"label", std::string(item.label.view())},
                         {"project", std::string(item.project.view())},
                         {"tags", texts(item.tags)}});
    }
    co_return json::Value{{"items", std::move(items)}};
}

// Returns the whole record of the first item that matches the id and is visible. A matching item
// that is not visible does not end the loop, which then runs on to the throw.
Awaitable<json::Value> library_read(agents::Agent& agent, const agents::AccessGrant& grant,
                                    std::string item_id) {
    const Snapshot snapshot = co_await agents::ToolAccess(agent).snapshot();
    for (const auto& item : snapshot.snippets)
        if (item.id.view() == item_id && visible(grant.config, item))
            co_return json::Value{{"item", records::serialize(item)}};
    // The same answer for an unknown id and for an item of a host outside the grant.
    throw Error("Library item unavailable");
}

// `args` is taken by value and so lives in the coroutine's frame across the awaits; `agent` and
// `grant` are references that the caller must keep alive until the call is done.
Awaitable<json::Value> files_list(agents::Agent& agent, const agents::AccessGrant& grant, FileArgs args) {
    auto remote = co_await granted_files(agent, grant, args.session_id);
    // The path goes to the server as the client sent it; the server resolves relative paths.
    const files::Listing listing = co_await remote->list(args.path);
    json::Value entries = json::Value::array();
    for (const auto& entry : listing.entries)
        entries.push_back(entry_value(entry));
    // `truncated` is passed on so that the client can tell a partial listing from a complete one.
    co_return json::Value{{"entries", std::move(entries)}, {"truncated", listing.truncated}};
}

Awaitable<json::Value> file_read(agents::Agent& agent, const agents::AccessGrant& grant, FileArgs args) {
    auto remote = co_await granted_files(agent, grant, args.session_id);
    const auto bytes = co_await remote->download_limited(args.path, kFileReadLimit);
    // An oversized file is refused rather than cut: 65536 bytes still pass, 65537 do not.
    if (bytes.size() > kFileReadLimit)
        throw Error("Choose a text file up to 64 KiB");
    std::string text(bytes.begin(), bytes.end());
    // Unlike the names in a listing, contents are not repaired: the text returned is byte for byte
    // what was downloaded, or the call fails.
    if (!text::is_valid_utf8(text))
        throw Error("Choose a UTF-8 text file");
    // The path is moved only here, after the download has used it.
    co_return json::Value{{"path", std::move(args.path)}, {"text", std::move(text)}};
}

} // namespace tolvane::app::mcp
