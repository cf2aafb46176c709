#include "tolvane/app/connections/connections.hpp"

namespace tolvane::app {

Awaitable<void> Connections::close_all() {
    co_return;
}

void Connections::cancel_pending() {}

void Connections::resume_after_unlock(std::uint64_t) {}

} // namespace tolvane::app
