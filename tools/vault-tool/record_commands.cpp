#include "subcommands.hpp"
#include "tolvane/vault/records.hpp"

#include <cstdio>

// Subcommands on the decrypted document: its canonical form and new record identifiers.
namespace tolvane::vault_tool {
namespace {

namespace records = tolvane::vault::records;

// Reads a document on standard input, validates it, and prints "ok" and its compact form.
int canonical(Args args) {
    if (!args.empty())
        return usage_error("canonical");
    SecretString input = read_stdin();
    records::VaultData document = records::read_document(input);
    document.validate();
    SecretString out = records::write_document(document);
    write_line("ok");
    write_line(out);
    return 0;
}

int new_id(Args args) {
    if (!args.empty())
        return usage_error("new-id");
    write_line(records::new_id());
    return 0;
}

const Register kCanonical{{"canonical", "< document",
                           "read a vault document, validate it, print ok and its canonical compact form",
                           canonical}};
const Register kNewId{{"new-id", "", "print a new record identifier", new_id}};

} // namespace
} // namespace tolvane::vault_tool
