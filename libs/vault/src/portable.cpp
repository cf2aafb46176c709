/*
 * Turns import text into preview rows, and resolves group settings onto hosts. An import is
 * checked for size, read by the JSON or OpenSSH reader, and passed row by row through entry, which
 * numbers and validates each host. Faults in the text as a whole throw, while a host that fails
 * validation stays in the preview with its reason in blocked. effective_hosts works the other way
 * round, flattening stored hosts so that they stand without their groups.
 */
#include "tolvane/vault/portable.hpp"

#include "portable_openssh.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json_fields.hpp"

#include <algorithm>
#include <unordered_map>

namespace tolvane::vault::portable {

namespace {

using records::Group;
using records::Host;
using records::List;
using records::Text;

constexpr std::size_t kMaxTags = 32;
constexpr std::size_t kMaxTagBytes = 64;

// Writes the index as 32 hex digits, filling from the right: 26 is 0x1a, so 'a' goes to position
// 31, '1' to position 30, and zeros remain before them. Index 0 gives all zeros. Ids are thus
// unique within one preview only.
std::string row_id(std::size_t index) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id(32, '0');
    for (std::size_t i = 0; i < 32 && index != 0; ++i, index >>= 4)
        id[31 - i] = kHex[index & 0xf];
    return id;
}

Text text_field(const json::ObjectReader& reader, std::string_view key) {
    const json::Value& value = reader.required(key);
    if (!value.is_string())
        json::fail_invalid_type(value, "a string");
    return Text(std::string_view(value.get_ref<const std::string&>()));
}

List<Text> read_tags(const json::Value& value) {
    List<Text> tags;
    for (const json::Value& tag : json::read_array(value)) {
        // Tested before adding, so 32 tags pass and the 33rd throws.
        if (tags.size() == kMaxTags)
            throw Error("Tag limit exceeded");
        if (!tag.is_string())
            json::fail_invalid_type(tag, "a string");
        const std::string& text = tag.get_ref<const std::string&>();
        // The limit counts bytes, so a tag of non-ASCII characters reaches it with fewer than 64
        // characters.
        if (text.size() > kMaxTagBytes)
            throw Error("Tag limit exceeded");
        tags.emplace_back(std::string_view(text));
    }
    return tags;
}

// One row of a portable document: label, address, port (missing or null = absent), username, tags, notes.
Host read_row(const json::Value& value) {
    json::ObjectReader reader(value, "Metadata", {"label", "address", "port", "username", "tags", "notes"});
    Host host;
    host.label = text_field(reader, "label");
    host.address = text_field(reader, "address");
    // A missing port stays unset instead of becoming 22, so it remains distinct from an explicit
    // 22.
    host.port = reader.optional_u16("port");
    host.username = text_field(reader, "username");
    host.tags = read_tags(reader.required("tags"));
    host.notes = text_field(reader, "notes");
    return host;
}

struct Document {
    std::string format;
    std::uint32_t version = 0;
    List<Host> hosts;
};

Document read_document(std::string_view source) {
    // Duplicate keys, a byte-order mark and deep nesting are refused by the strict parse.
    json::Value tree = json::parse(source);
    json::ObjectReader reader(tree, "Document", {"format", "version", "hosts"});
    Document document;
    document.format = reader.string("format");
    document.version = reader.u32("version");
    for (const json::Value& row : json::read_array(reader.required("hosts"))) {
        if (document.hosts.size() == kMaxDocumentHosts)
            throw Error("Import exceeds 2000 hosts");
        document.hosts.push_back(read_row(row));
    }
    return document;
}

std::vector<Entry> preview_document(std::string_view source) {
    Document document = with_context("Invalid portable host document", [&] { return read_document(source); });
    // Checked only after the whole document has been read, so a newer format with unknown members
    // or other row shapes may fail as an invalid document first.
    if (document.format != kDocumentFormat || document.version != 1)
        throw Error("Unsupported portable host format");
    if (document.hosts.empty())
        throw Error("Import must contain 1–2000 hosts");
    std::vector<Entry> entries;
    entries.reserve(document.hosts.size());
    for (std::size_t i = 0; i < document.hosts.size(); ++i)
        entries.push_back(entry(std::move(document.hosts[i]), i, {}, std::nullopt));
    return entries;
}

} // namespace

std::vector<Entry> preview(std::string_view source, std::string_view format) {
    if (source.size() > kMaxImportBytes)
        throw Error("Import exceeds 8 MiB");
    if (format == "json")
        return preview_document(source);
    if (format == "openssh")
        return preview_openssh(source);
    throw Error("Unsupported import format");
}

// Finishes a row for either reader. A reason the reader already gave is kept and validation is
// skipped; otherwise the first validation error becomes the reason.
Entry entry(Host host, std::size_t index, std::vector<std::string> warnings,
            std::optional<std::string> blocked) {
    // Set before the clone below, so that validation sees the host with its final id.
    host.id = Text(row_id(index));
    if (!blocked) {
        // The scratch vault holds this one host, so a bad row blocks only itself, and clashes
        // between rows are not looked for here.
        records::VaultData scratch;
        scratch.hosts.push_back(host.clone());
        try {
            scratch.validate();
        } catch (const Error& e) {
            blocked = e.sentence();
        }
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first. Three
    // identical warnings end up as one.
    std::sort(warnings.begin(), warnings.end());
    warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
    return Entry{std::move(host), std::move(warnings), std::move(blocked)};
}

List<Host> effective_hosts(const List<Host>& hosts, const List<Group>& groups) {
    // The keys are views into the group ids, so groups must stay unchanged while the map lives.
    std::unordered_map<std::string_view, const Group*> by_id;
    by_id.reserve(groups.size());
    for (const Group& group : groups)
        if (!by_id.emplace(group.id.view(), &group).second)
            throw Error("Duplicate group identifier");

    List<Host> out;
    out.reserve(hosts.size());
    for (const Host& host : hosts) {
        Host effective = host.clone();
        std::size_t steps = 0;
        // Follows the original host's group, then each parent, until a link is empty. Only unset
        // values are filled, so the nearest group wins: with user "ops" in the group and user
        // "root" and port 2222 in its parent, a bare host gets "ops" and 2222.
        for (const std::optional<Text>* next = &host.group_id; next->has_value();) {
            auto found = by_id.find((*next)->view());
            if (found == by_id.end())
                throw Error("Group not found");
            // A chain without repeats visits each group at most once, so more steps than groups
            // proves a cycle. With two groups the third step throws.
            if (++steps > groups.size())
                throw Error("Group hierarchy cycle");
            const Group& group = *found->second;
            if (!effective.port && group.port)
                effective.port = group.port;
            if (effective.username.empty() && group.username && !group.username->empty())
                effective.username = *group.username;
            next = &group.parent_id;
        }
        // The default waits until the walk is over; set earlier, it would hide every port
        // inherited from a group.
        if (!effective.port)
            effective.port = 22;
        // The result already carries the inherited values, and these references would point at
        // records outside the host list.
        effective.identity_id.reset();
        effective.group_id.reset();
        out.push_back(std::move(effective));
    }
    return out;
}

namespace {

// A preview row as the page reads it.
struct PreviewSchema {
    static constexpr auto shape(std::type_identity<Entry>) {
        using json::Field;
        return json::shape("struct Entry", Field{"host", &Entry::host}, Field{"warnings", &Entry::warnings},
                           Field{"blocked", &Entry::blocked, json::Need::Optional});
    }
    static constexpr std::string_view page_name(std::type_identity<Entry>) { return "PreviewEntry"; }
};

} // namespace

template <class Str> void write(json::BasicWriter<Str>& out, const Entry& entry) {
    json::write_record<PreviewSchema>(out, entry);
}

json::PageRecord page_record(std::type_identity<Entry>) {
    return json::PageRecord::of<PreviewSchema, Entry>();
}

// The template body is visible only in this source file, so each string type used elsewhere needs
// its instantiation here or linking fails.
template void write(json::BasicWriter<std::string>&, const Entry&);
template void write(json::BasicWriter<SecretString>&, const Entry&);

} // namespace tolvane::vault::portable
