#pragma once

// An SFTP session of the sshd fixture whose server replies are held back until every request sent so far
// has its reply, and then handed over together: one turn of a link whose round trip outlasts whatever the
// client does between its requests. The turns an operation takes are its round trips, counted without a
// clock. A hook may act on the server's files just before a request reaches it.

#include "tolvane/connection_core/files/remote_files.hpp"
#include "tolvane/connection_core/session/session.hpp"
#include "tolvane/connection_core/sftp/client.hpp"
#include "tolvane/connection_core/sftp/stream.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::connection_core::testing {

class Runner;

// Runs on the stream's executor, before the packets it is told of go out.
using RequestHook = std::function<void(sftp::PacketType type)>;

class TurnStream : public sftp::Stream {
public:
    explicit TurnStream(std::shared_ptr<sftp::Stream> inner)
        : inner_(std::move(inner)) {}
    boost::asio::any_io_executor executor() const override { return inner_->executor(); }
    boost::asio::awaitable<std::vector<unsigned char>> read_some() override;
    boost::asio::awaitable<void> write_all(std::vector<unsigned char> bytes) override;
    void close() noexcept override { inner_->close(); }

    // The client whose requests count as sent from the moment it queues them.
    void watch(std::weak_ptr<sftp::Client> client) { client_ = std::move(client); }
    void on_request(RequestHook hook) { hook_ = std::move(hook); }
    std::uint64_t turns() const noexcept { return turns_.load(); }

private:
    std::uint64_t queued() const;

    std::shared_ptr<sftp::Stream> inner_;
    std::weak_ptr<sftp::Client> client_;
    RequestHook hook_;
    std::uint64_t written_ = 0;  // packets handed to the server
    std::uint64_t answered_ = 0; // whole replies come from it
    std::vector<unsigned char> partial_;
    std::vector<unsigned char> held_;
    std::atomic<std::uint64_t> turns_{0};
};

// The SFTP access of `session` over a TurnStream of its own (not the session's cached one).
struct TurnFiles {
    std::shared_ptr<TurnStream> stream;
    std::shared_ptr<files::RemoteFiles> files;
};
TurnFiles turn_files(Runner& runner, session::Session& session);

} // namespace tolvane::connection_core::testing
