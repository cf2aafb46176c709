#pragma once

namespace tolvane::app {

// The open vault. Its store and document arrive with the vault store.
class Unlocked {
public:
    virtual ~Unlocked() = default;
};

} // namespace tolvane::app
