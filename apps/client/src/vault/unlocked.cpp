#include "tolvane/app/vault/unlocked.hpp"

namespace tolvane::app {

void Unlocked::save(vault::records::VaultData next) {
    next.validate();
    // A wiping buffer: it holds every secret of the document.
    SecretString bytes = vault::records::write_document(next);
    // The expected revision is the current one: staleness is caught by the edit frame's revision and by
    // the store's on-disk digest check.
    store_.replace(store_.revision(), bytes.view());
    data_ = std::move(next);
}

} // namespace tolvane::app
