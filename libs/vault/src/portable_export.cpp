/*
 * Validates a vault, flattens its hosts through effective_hosts and writes them as one JSON
 * document. The writing functions supply commas and indentation, Pretty quotes values, and
 * everything passes through Limited into the result string. Limited refuses a piece that would
 * cross its cap, so an oversized export throws part way and the caller receives no partial text.
 */
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/vault/portable.hpp"

#include <string>

// The portable hosts document as pretty JSON: two-space indentation, one member or element per line,
// "[]" for an empty array, no line feed after the final "}".
namespace tolvane::vault::portable {

namespace {

using records::Host;

// The raw text the rows carry; the writer's cap is the real bound, this refuses hopeless exports early.
std::size_t raw_text_bytes(const records::List<Host>& hosts) {
    // Quotes, escapes, indentation and usernames inherited from groups are not counted, so passing
    // this test does not mean the document will fit.
    std::size_t total = 0;
    for (const Host& host : hosts) {
        total += host.label.size() + host.address.size() + host.username.size() + host.notes.size();
        for (const auto& tag : host.tags)
            total += tag.size();
    }
    return total;
}

class Pretty {
public:
    explicit Pretty(Limited& out)
        : out_(out) {}

    void text(std::string_view piece) { out_.write(piece); }
    // Builds the whole quoted value first, so it reaches the size check as one piece. The buffer
    // is reused between values and is a SecretString because it holds vault text.
    void quoted(std::string_view value) {
        scratch_.clear();
        json::append_quoted(scratch_, value);
        out_.write(scratch_.view());
    }
    void member(std::string_view indent, std::string_view key) {
        text(indent);
        quoted(key);
        text(": ");
    }

private:
    Limited& out_;
    SecretString scratch_;
};

void write_tags(Pretty& out, const records::List<records::Text>& tags) {
    if (tags.empty()) {
        out.text("[]");
        return;
    }
    out.text("[\n");
    for (std::size_t i = 0; i < tags.size(); ++i) {
        // The comma goes before every element but the first, since JSON allows none after the
        // last.
        if (i != 0)
            out.text(",\n");
        out.text("        ");
        out.quoted(tags[i].view());
    }
    out.text("\n      ]");
}

void write_row(Pretty& out, const Host& host) {
    constexpr std::string_view kIndent = "      ";
    out.text("    {\n");
    out.member(kIndent, "label");
    out.quoted(host.label.view());
    out.text(",\n");
    out.member(kIndent, "address");
    out.quoted(host.address.view());
    out.text(",\n");
    out.member(kIndent, "port");
    // read_row takes null as an absent port, so an unset one survives export and import.
    out.text(host.port ? std::to_string(*host.port) : std::string("null"));
    out.text(",\n");
    out.member(kIndent, "username");
    out.quoted(host.username.view());
    out.text(",\n");
    out.member(kIndent, "tags");
    write_tags(out, host.tags);
    out.text(",\n");
    out.member(kIndent, "notes");
    out.quoted(host.notes.view());
    out.text("\n    }");
}

void write_document(Limited& sink, const records::List<Host>& hosts) {
    Pretty out(sink);
    out.text("{\n");
    out.member("  ", "format");
    out.quoted(kDocumentFormat);
    out.text(",\n");
    out.member("  ", "version");
    // This number and kDocumentFormat are what preview_document demands, so they have to change
    // together with it.
    out.text("1,\n");
    out.member("  ", "hosts");
    if (hosts.empty()) {
        out.text("[]");
    } else {
        out.text("[\n");
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (i != 0)
                out.text(",\n");
            write_row(out, hosts[i]);
        }
        out.text("\n  ]");
    }
    out.text("\n}");
}

} // namespace

void Limited::write(std::string_view piece) {
    // Comparing with the room left avoids a sum that could overflow, and the first test keeps that
    // subtraction from wrapping. With a cap of 10 and 8 bytes held, a piece of 2 fits and a piece
    // of 3 throws with nothing appended.
    if (out_.size() > cap_ || piece.size() > cap_ - out_.size())
        throw Error("Portable export exceeds 8 MiB");
    out_.append(piece.data(), piece.size());
}

SecretString export_hosts(const records::VaultData& document) {
    document.validate();
    if (raw_text_bytes(document.hosts) > kMaxExportBytes)
        throw Error("Portable export exceeds 8 MiB");
    records::List<Host> rows = effective_hosts(document.hosts, document.groups);
    SecretString out;
    Limited sink(out);
    // Only the writing gets this context; errors from validation and group resolution above keep
    // their own messages.
    with_context("Portable export failed or exceeded 8 MiB", [&] { write_document(sink, rows); });
    return out;
}

} // namespace tolvane::vault::portable
