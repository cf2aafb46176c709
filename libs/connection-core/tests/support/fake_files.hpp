#pragma once

// A RemoteFiles on a FakeServer over a socket pair, each reply waited for at most 2 s.

#include "support/harness.hpp"
#include "support/sftp_peer.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace tolvane::connection_core::testing {

struct FakeFiles {
    Runner runner;
    std::unique_ptr<FakeServer> server;
    std::shared_ptr<files::RemoteFiles> files;

    explicit FakeFiles(FakeScript script, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        auto pair = socket_pair(runner.runtime().executor());
        server = std::make_unique<FakeServer>(std::move(script), pair.peer->release());
        sftp::ClientOptions options;
        options.reply_timeout = std::chrono::seconds(2);
        auto raw = runner.run(sftp::Client::start(pair.stream, options));
        files = files::RemoteFiles::create(raw, false, false, deadline);
    }
    ~FakeFiles() { server.reset(); }

    // The error's sentence, or "(no error)".
    template <class T> std::string error_of(boost::asio::awaitable<T> op) {
        return tolvane::connection_core::testing::error_of(runner, std::move(op));
    }
};

} // namespace tolvane::connection_core::testing
