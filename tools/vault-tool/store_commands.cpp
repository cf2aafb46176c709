#include "subcommands.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/vault/records.hpp"
#include "tolvane/vault/storage.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

// Subcommands on the encrypted vault file: create, open, save a document, back up and archive.
namespace tolvane::vault_tool {
namespace {

namespace records = tolvane::vault::records;
namespace storage = tolvane::vault::storage;

// A line typed or piped in: one trailing newline (LF or CRLF) is not part of the secret.
SecretString without_newline(SecretString text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

SecretString read_secret_file(std::string_view path) {
    std::ifstream in{std::string(path), std::ios::binary};
    if (!in)
        throw Error("Could not read the secret file");
    SecretString text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    secure_wipe(chunk, sizeof chunk);
    return without_newline(std::move(text));
}

storage::UnlockSecret secret_of(bool recovery, SecretString text) {
    return {recovery ? storage::UnlockSecret::Kind::Recovery : storage::UnlockSecret::Kind::Passphrase,
            std::move(text)};
}

// Splits off a leading "--recovery" flag.
bool take_recovery_flag(Args& args) {
    if (!args.empty() && args.front() == "--recovery") {
        args = args.subspan(1);
        return true;
    }
    return false;
}

// Bridge-style unlock: the document must read and validate before the vault counts as open.
storage::Store unlock_checked(std::string_view path, const storage::UnlockSecret& secret) {
    storage::Store store = storage::Store::unlock(std::filesystem::path(path), secret);
    records::read_document(store.opened().plaintext().view()).validate();
    return store;
}

void print_revision(const storage::Store& store) {
    std::cout << "revision " << store.revision() << std::endl;
}

// create PATH < passphrase: a new vault holding an empty document; prints the recovery key.
int create(Args args) {
    if (args.size() != 1)
        return usage_error("create");
    SecretString passphrase = without_newline(read_stdin());
    SecretString document = records::write_document(records::VaultData{});
    storage::CreatedStore created =
        storage::Store::create(std::filesystem::path(args[0]), passphrase.view(), document.view());
    std::fwrite(created.recovery_key.data(), 1, created.recovery_key.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

// open [--recovery] PATH < secret: prints the revision.
int open(Args args) {
    const bool recovery = take_recovery_flag(args);
    if (args.size() != 1)
        return usage_error("open");
    print_revision(unlock_checked(args[0], secret_of(recovery, without_newline(read_stdin()))));
    return 0;
}

// put-doc [--recovery] PATH SECRET-FILE < document: saves the document as the next revision.
int put_doc(Args args) {
    const bool recovery = take_recovery_flag(args);
    if (args.size() != 2)
        return usage_error("put-doc");
    storage::Store store = unlock_checked(args[0], secret_of(recovery, read_secret_file(args[1])));
    records::VaultData document = records::read_document(read_stdin().view());
    document.validate();
    SecretString bytes = records::write_document(document);
    store.replace(store.revision(), bytes.view());
    print_revision(store);
    return 0;
}

// backup [--recovery] PATH SECRET-FILE: the exact encrypted file bytes on standard output.
int backup(Args args) {
    const bool recovery = take_recovery_flag(args);
    if (args.size() != 2)
        return usage_error("backup");
    storage::Store store = unlock_checked(args[0], secret_of(recovery, read_secret_file(args[1])));
    const std::string bytes = store.backup();
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
}

// archive PATH: sets the vault aside unopened; prints the archived copy's path.
int archive(Args args) {
    if (args.size() != 1)
        return usage_error("archive");
    std::cout << storage::archive_locked(std::filesystem::path(args[0])).string() << std::endl;
    return 0;
}

const Register kCreate{{"create", "PATH < passphrase",
                        "create a vault holding an empty document; prints the recovery key", create}};
const Register kOpen{{"open", "[--recovery] PATH < secret",
                      "unlock with the passphrase (or recovery key) and print the revision", open}};
const Register kPutDoc{{"put-doc", "[--recovery] PATH SECRET-FILE < document",
                        "validate a document and save it as the next revision", put_doc}};
const Register kBackup{
    {"backup", "[--recovery] PATH SECRET-FILE", "print the encrypted vault file as a backup", backup}};
const Register kArchive{
    {"archive", "PATH", "set a vault aside without opening it; prints the copy's path", archive}};

} // namespace
} // namespace tolvane::vault_tool
