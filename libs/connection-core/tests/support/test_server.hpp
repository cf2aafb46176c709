#pragma once

// A small SSH server on libssh's server API, for the behaviour OpenSSH will not show: a refused exec or
// pseudo-terminal, channels the server opens toward the client, data in messages of exact sizes.
// One connection at a time on 127.0.0.1, on a thread of its own; any password is accepted.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::connection_core::testing {

struct ServerScript {
    bool refuse_pty = false;
    bool refuse_exec = false;
    bool open_channels = false; // the server opens session, direct-tcpip, x11, agent and forwarded channels
    std::string stdout_data;    // written in one call after the terminal started
    std::vector<std::string> stdout_messages; // then each in a data message of its own
    std::string stderr_data;
    int exit_status = 0;
};

class TestServer {
public:
    explicit TestServer(ServerScript script);
    ~TestServer();
    int port() const { return port_; }

    // What the server saw, after the connection ended.
    struct Seen {
        std::vector<std::string> requests;    // "pty", "exec <command>", "shell", ...
        std::vector<std::string> open_errors; // libssh's texts for the channels the client refused
        std::string disconnect;               // the client's disconnect text, if any
        bool done = false;
    };
    Seen wait_done();

private:
    void serve();
    void run_terminal(void* session, void* channel);

    ServerScript script_;
    void* bind_ = nullptr;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    Seen seen_;
};

} // namespace tolvane::connection_core::testing
