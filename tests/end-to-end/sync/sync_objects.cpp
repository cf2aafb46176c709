// Opens the snapshots a sync service stores with the keys of one device's vault, so a test can read what
// the service holds: usage `sync-objects VAULT-FILE JOURNAL-FILE < passphrase`. JOURNAL-FILE holds
// {"journal": [change, ...], "objects": {"objectId": "hex", ...}} as the sync service double lists them;
// each snapshot is printed as one line of compact JSON, in journal order.
#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/sync_client/replication.hpp"
#include "tolvane/sync_client/rotation.hpp"
#include "tolvane/sync_client/state.hpp"
#include "tolvane/sync_protocol/manifest.hpp"
#include "tolvane/sync_protocol/storage.hpp"
#include "tolvane/vault/records.hpp"
#include "tolvane/vault/storage.hpp"

#include <fstream>
#include <iostream>
#include <iterator>

using namespace tolvane;

namespace {

std::string read_all(std::istream& in) {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int open_objects(const char* vault_path, const char* journal_path) {
    SecretString passphrase;
    std::getline(std::cin, passphrase);
    auto store = vault::storage::Store::unlock(
        vault_path, {vault::storage::UnlockSecret::Kind::Passphrase, std::move(passphrase)});
    const auto data = vault::records::read_document(store.opened().plaintext().view());
    const auto state = sync_client::state::State::decode(data.sync_state.view());

    std::ifstream in(journal_path);
    const json::Value listed = json::parse(read_all(in));
    for (const json::Value& entry : listed.at("journal")) {
        const auto change = sync_protocol::Change::from_json(entry);
        const std::string envelope(change.signed_envelope.begin(), change.signed_envelope.end());
        const auto manifest = sync_protocol::SignedManifest::parse(envelope).manifest;
        const auto object = hex::decode(listed.at("objects").at(manifest.object_id).get<std::string>());
        if (!object)
            throw Error("Invalid object listing");
        const SecretString keys = sync_client::rotation::keys_at(state, manifest.epoch);
        std::cout << json::dump(sync_client::replication::decrypt(keys.view(), manifest, *object).value())
                  << '\n';
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: sync-objects VAULT-FILE JOURNAL-FILE < passphrase\n";
        return 2;
    }
    try {
        return open_objects(argv[1], argv[2]);
    } catch (const Error& e) {
        std::cerr << "sync-objects: " << e.sentence() << '\n';
    } catch (const std::exception& e) {
        std::cerr << "sync-objects: " << e.what() << '\n';
    }
    return 1;
}
