/*
 * Runs a scripted libssh server for a single connection. The constructor binds a loopback port and
 * starts a thread in serve(), which accepts one client, answers its authentication and channel
 * requests, and hands the channel to run_terminal() once an exec or shell is granted. What the
 * thread observes goes into seen_ under mutex_. The test reads it through wait_done(), which needs
 * the client to have ended its connection before the record is complete.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <stdexcept>
#include <sys/socket.h>

namespace tolvane::connection_core::testing {

TestServer::TestServer(ServerScript script)
    : script_(std::move(script)) {
    ssh_init();
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK)
        throw std::runtime_error("host key generation failed");
    ssh_bind bind = ssh_bind_new();
    bind_ = bind;
    // Port 0 lets the kernel pick a free port, so servers running side by side do not collide. The
    // number exists only after the bind, hence getsockname below.
    int port = 0;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);
    if (ssh_bind_listen(bind) != SSH_OK)
        throw std::runtime_error(ssh_get_error(bind));
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, in the body rather than the initialiser list: mutex_ and seen_ are declared
    // after thread_ and must be constructed before serve() uses them.
    thread_ = std::thread([this] { serve(); });
}

TestServer::~TestServer() {
    // Unblocks a pending accept.
    ::shutdown(ssh_bind_get_fd(static_cast<ssh_bind>(bind_)), SHUT_RDWR);
    // serve() still uses bind_, so the join comes before the free. The shutdown above touches only
    // the listening socket; with a client connected, the join waits until that session ends.
    if (thread_.joinable())
        thread_.join();
    ssh_bind_free(static_cast<ssh_bind>(bind_));
}

// Polls 1000 times with 10 ms between, about ten seconds. On running out it returns what was
// recorded so far with `done` false, so a test can tell the two apart.
TestServer::Seen TestServer::wait_done() {
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(mutex_);
            if (seen_.done)
                return seen_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mutex_);
    return seen_;
}

void TestServer::serve() {
    ssh_session s = ssh_new();
    // Called on each way out of serve(); a path without it would cost wait_done() its full ten
    // seconds.
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        seen_.done = true;
    };
    // Also the way out when the destructor shuts the listening socket before a client came.
    if (ssh_bind_accept(static_cast<ssh_bind>(bind_), s) != SSH_OK) {
        ssh_free(s);
        finish();
        return;
    }
    // A client that stops answering fails the test instead of hanging it.
    long timeout_seconds = 60;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_seconds);
    if (ssh_handle_key_exchange(s) != SSH_OK) {
        ssh_free(s);
        finish();
        return;
    }
    ssh_channel channel = nullptr;
    while (ssh_message msg = ssh_message_get(s)) {
        int type = ssh_message_type(msg), sub = ssh_message_subtype(msg);
        if (type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD) {
            ssh_message_auth_reply_success(msg, 0);
        } else if (type == SSH_REQUEST_AUTH) {
            // Other methods, such as the "none" many clients try first, are refused with password
            // named as the one to go on with.
            ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
            ssh_message_reply_default(msg);
        } else if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION) {
            channel = ssh_message_channel_request_open_reply_accept(msg);
        } else if (type == SSH_REQUEST_CHANNEL) {
            std::string request;
            // Requests are granted unless the script refuses them, "other" ones included. Only a
            // granted exec or a shell starts the output.
            bool grant = true, start = false;
            if (sub == SSH_CHANNEL_REQUEST_PTY) {
                request = "pty";
                grant = !script_.refuse_pty;
            } else if (sub == SSH_CHANNEL_REQUEST_EXEC) {
                request = std::string("exec ") + ssh_message_channel_request_command(msg);
                grant = !script_.refuse_exec;
                start = grant;
            } else if (sub == SSH_CHANNEL_REQUEST_SHELL) {
                request = "shell";
                start = true;
            } else {
                request = "other";
            }
            {
                // Recorded before the reply, so refused requests are listed too; a command `ls`
                // appears as "exec ls".
                std::lock_guard lock(mutex_);
                seen_.requests.push_back(request);
            }
            if (grant)
                ssh_message_channel_request_reply_success(msg);
            else
                ssh_message_reply_default(msg);
            // Freed here because the `continue` below skips the free at the end of the loop. The
            // reply is already out, so the client learns of the grant before output arrives.
            ssh_message_free(msg);
            if (start && channel)
                run_terminal(s, channel);
            continue;
        } else {
            ssh_message_reply_default(msg);
        }
        ssh_message_free(msg);
    }
    {
        // The texts belong to the session and must be copied before it is freed. Without a
        // disconnect message from the client, libssh's last error stands in.
        std::lock_guard lock(mutex_);
        const char* text = ssh_get_disconnect_message(s);
        seen_.disconnect = text ? text : ssh_get_error(s);
    }
    ssh_disconnect(s);
    ssh_free(s);
    // Comes last, so `done` implies that `disconnect` is filled in.
    finish();
}

void TestServer::run_terminal(void* session, void* raw) {
    auto s = static_cast<ssh_session>(session);
    auto channel = static_cast<ssh_channel>(raw);
    if (script_.open_channels) {
        // Only failures leave an entry: a client that refuses all five channels yields five texts,
        // in the order of the calls below.
        auto attempt = [&](auto open) {
            ssh_channel c = ssh_channel_new(s);
            if (open(c) != SSH_OK) {
                std::lock_guard lock(mutex_);
                seen_.open_errors.push_back(ssh_get_error(s));
            }
            ssh_channel_free(c);
        };
        attempt([](ssh_channel c) { return ssh_channel_open_session(c); });
        attempt(
            [](ssh_channel c) { return ssh_channel_open_forward(c, "127.0.0.1", 80, "127.0.0.1", 4000); });
        attempt([](ssh_channel c) { return ssh_channel_open_x11(c, "127.0.0.1", 6010); });
        attempt([](ssh_channel c) { return ssh_channel_open_auth_agent(c); });
        attempt([](ssh_channel c) {
            return ssh_channel_open_reverse_forward(c, "127.0.0.1", 8080, "127.0.0.1", 4001);
        });
        // Marks for the client that the attempts are over, ahead of the scripted output. 15 is the
        // length of the text with its CR and LF.
        ssh_channel_write(channel, "channels done\r\n", 15);
    }
    if (!script_.stdout_data.empty())
        ssh_channel_write(channel, script_.stdout_data.data(),
                          static_cast<uint32_t>(script_.stdout_data.size()));
    for (const auto& message : script_.stdout_messages)
        ssh_channel_write(channel, message.data(), static_cast<uint32_t>(message.size()));
    if (!script_.stderr_data.empty())
        ssh_channel_write_stderr(channel, script_.stderr_data.data(),
                                 static_cast<uint32_t>(script_.stderr_data.size()));
    // The exit status has to precede the close, after which nothing more may be sent on the
    // channel.
    ssh_channel_request_send_exit_status(channel, script_.exit_status);
    ssh_channel_send_eof(channel);
    ssh_channel_close(channel);
}

} // namespace tolvane::connection_core::testing
