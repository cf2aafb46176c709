#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"
#include "tolvane/vault/records.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Saved hosts in and out of the vault as text: the portable hosts document (export and import) and the
// read-only import of an OpenSSH client configuration. Pure functions over text and records: nothing here
// touches files, the vault lock or the network, and nothing read from outside text is ever run or expanded.
namespace tolvane::vault::portable {

// Either import text is refused above this many bytes, and the export never writes more.
inline constexpr std::size_t kMaxImportBytes = 8'388'608;
inline constexpr std::size_t kMaxExportBytes = 8'388'608;
// Rows of one portable document.
inline constexpr std::size_t kMaxDocumentHosts = 2000;
// The name that marks a portable hosts document; kept byte for byte so older exports stay readable.
inline constexpr std::string_view kDocumentFormat = "brindmark-hosts";

// One candidate row of an import preview.
struct Entry {
    records::Host host;                 // as it would be saved; its id only names the row
    std::vector<std::string> warnings;  // advice for the user, ascending byte order, no repeats
    std::optional<std::string> blocked; // why the row cannot be imported; absent when it can

    bool operator==(const Entry&) const = default;
};

// Reads `source` in `format` ("json": a portable hosts document; "openssh": an OpenSSH client
// configuration) into candidate rows, in row order (document order, or the aliases in ascending byte
// order). Row-level problems become warnings or blocked reasons; whole-text problems throw.
std::vector<Entry> preview(std::string_view source, std::string_view format);

// The portable hosts document of every host of `document`, in vault order, as pretty JSON with the group
// chains folded in. Validates the document first.
SecretString export_hosts(const records::VaultData& document);

// Each host with port and username folded in from its group chain (port 22 when none supplies one), and
// without identity or group link, in the same order.
records::List<records::Host> effective_hosts(const records::List<records::Host>& hosts,
                                             const records::List<records::Group>& groups);

// Builds a row: the index becomes the host's id (32 zero-padded hexadecimal digits); a host that fails
// validation on its own is blocked with the validation sentence unless `blocked` already gives a reason.
Entry entry(records::Host host, std::size_t index, std::vector<std::string> warnings,
            std::optional<std::string> blocked);

// Instantiated for std::string and SecretString.
template <class Str> void write(json::BasicWriter<Str>& out, const Entry& entry);
json::PageRecord page_record(std::type_identity<Entry>);

// The export's output: accepts a piece only while the total stays within `cap` bytes, and refuses the
// piece that would pass it with "Portable export exceeds 8 MiB".
class Limited {
public:
    explicit Limited(SecretString& out, std::size_t cap = kMaxExportBytes)
        : out_(out)
        , cap_(cap) {}

    void write(std::string_view piece);

private:
    SecretString& out_;
    std::size_t cap_;
};

} // namespace tolvane::vault::portable
