#pragma once

// The bookkeeping a tunnel's listener worker keeps of the forwarded connections (flows) it started:
// how many still run, whether one failed, and closing the parent session once when the channels' state
// can no longer be trusted.

#include "session/awaiting.hpp"
#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/async/watch.hpp"
#include "tolvane/connection_core/tunnels/tunnels.hpp"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

namespace tolvane::connection_core::tunnels::detail {

// The receive window of a forwarded connection's channel. A window caps a channel near window / round trip;
// OpenSSH's 2 MiB left one stream at 0.6 of `ssh -L`'s rate over a 20 ms round trip (libssh grants the window
// back in halves, later than OpenSSH), 4 MiB brings it level.
constexpr std::uint32_t kForwardWindow = 4 * 1024 * 1024;

class Flows {
public:
    // `wake` is the worker's token, cancelled here when a flow fails so that the worker looks again.
    Flows(std::shared_ptr<Session> session, async::CancellationToken wake)
        : session_(std::move(session))
        , wake_(std::move(wake)) {}

    // Runs `flow` on `strand`, counted until it ends. `owner` (the worker holding these counts) stays
    // alive until then.
    template <class Strand>
    void spawn(Strand& strand, boost::asio::awaitable<void> flow, std::shared_ptr<void> owner) {
        running_.set(running_.get().value + 1);
        boost::asio::co_spawn(strand, std::move(flow),
                              [this, owner = std::move(owner)](std::exception_ptr e) {
                                  if (e) {
                                      // A flow that threw left its channel in an unknown state.
                                      broken_.store(true);
                                      wake_.cancel();
                                  }
                                  running_.set(running_.get().value - 1);
                              });
    }

    bool broken() const noexcept { return broken_.load(); }

    boost::asio::awaitable<void> close_session() {
        if (session_closed_)
            co_return;
        session_closed_ = true;
        co_await session_->close();
    }

    // Until no flow runs; one that fails meanwhile closes the session, which ends the others.
    boost::asio::awaitable<void> wait() {
        for (;;) {
            auto now = running_.get();
            if (now.value == 0)
                co_return;
            co_await running_.changed(now.version);
            if (broken_.load())
                co_await close_session();
        }
    }

    // Waits for the flows within kDrainBound; past it reports `timed_out` and closes the session, which
    // ends every channel and so every flow promptly.
    boost::asio::awaitable<void> drain(Status& status, const char* timed_out) {
        bool drained = false;
        try {
            drained = co_await session::detail::within(wait(), kDrainBound);
        } catch (...) {
        }
        if (!drained) {
            status.error(timed_out);
            co_await close_session();
            co_await wait();
        }
    }

private:
    std::shared_ptr<Session> session_;
    async::CancellationToken wake_;
    async::Watch<std::size_t> running_{0};
    std::atomic<bool> broken_{false};
    bool session_closed_ = false;
};

} // namespace tolvane::connection_core::tunnels::detail
