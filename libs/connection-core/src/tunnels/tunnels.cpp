/*
 * Checks tunnel destinations and keeps the status a tunnel's connections share; the last error and
 * the error count change together under one mutex, while the listening flag and the active count
 * are read outside it.
 */
#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

namespace tolvane::connection_core::tunnels {

void check_destination(const std::string& host, std::uint16_t port) {
    bool ok = port != 0 && !host.empty() && host.size() <= 253;
    for (std::size_t at = 0; ok && at < host.size();) {
        auto cp = text::next_scalar(host, at);
        ok = cp && *cp != ' ' && !text::is_control(*cp) && !text::is_white_space(*cp);
    }
    if (!ok)
        throw Error("Invalid tunnel destination");
}

void Status::error(const std::string& sentence) {
    std::lock_guard lock(mutex_);
    last_error_ = sentence;
    ++errors_;
}

std::uint64_t Status::errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
}

// Accepted at 3 errors with a 4th since, the newer error stays; without one, the old error is
// cleared.
void Status::carried(std::uint64_t errors_when_accepted) {
    std::lock_guard lock(mutex_);
    if (errors_ == errors_when_accepted)
        last_error_.reset();
}

TunnelStatus Status::snapshot() const {
    TunnelStatus s;
    s.listening = listening.load();
    s.active_connections = active.load();
    std::lock_guard lock(mutex_);
    s.last_error = last_error_;
    return s;
}

Active::Active(std::shared_ptr<Status> status, async::Permit permit)
    : status_(std::move(status))
    , permit_(std::move(permit))
    , errors_when_accepted_(status_->errors()) {}

// The matching add is made where the Active is built. One without a status subtracts nothing.
Active::~Active() {
    if (status_)
        status_->active.fetch_sub(1);
}

} // namespace tolvane::connection_core::tunnels
