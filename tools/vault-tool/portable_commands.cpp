#include "subcommands.hpp"
#include "tolvane/vault/portable.hpp"
#include "tolvane/vault/records.hpp"

#include <cstdio>

// Subcommands on host lists: the import preview of a portable document or an OpenSSH configuration, and
// the export of a decrypted document's hosts.
namespace tolvane::vault_tool {
namespace {

namespace portable = tolvane::vault::portable;

// Prints each candidate row as one compact JSON line, in row order.
int preview_import(Args args) {
    if (args.size() != 1)
        return usage_error("preview-import");
    // Rows quote the source; bytes that are not UTF-8 would reach the JSON output as they are.
    SecretString input = read_text_stdin();
    for (const auto& entry : portable::preview(input.view(), args[0])) {
        std::string line;
        json::Writer writer(line);
        portable::write(writer, entry);
        write_line(line);
    }
    return 0;
}

int export_hosts(Args args) {
    if (!args.empty())
        return usage_error("export-hosts");
    SecretString input = read_stdin();
    vault::records::VaultData document = vault::records::read_document(input.view());
    write_line(portable::export_hosts(document).view());
    return 0;
}

const Register kPreviewImport{{"preview-import", "json|openssh < text",
                               "print the import preview of a host list, one row per line", preview_import}};
const Register kExportHosts{{"export-hosts", "< document",
                             "print the portable hosts document of a vault document's hosts", export_hosts}};

} // namespace
} // namespace tolvane::vault_tool
