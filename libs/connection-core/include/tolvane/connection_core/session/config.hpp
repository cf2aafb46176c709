#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::connection_core::session {

// The SSH client configuration written for every connection. The algorithm lists are in our order of
// preference; `offered_key_exchange` and friends give what actually goes on the wire.
struct ClientConfig {
    std::chrono::milliseconds keepalive_interval{30'000};
    unsigned keepalive_max_unanswered = 3;
    std::chrono::milliseconds inactivity_limit{120'000};

    // Flow control. `initial_window` is the receive window of every channel that does not set its own
    // (the terminal's; SFTP and forwarded connections keep wider ones). libssh's packet size is this 32 KiB
    // of its own, and it buffers bytes rather than messages, so the other two are not applied.
    std::uint32_t initial_window = 262'144;
    std::uint32_t maximum_packet = 32'768;
    unsigned channel_buffered_messages = 8;

    std::uint64_t rekey_bytes = 1'073'741'824;
    std::chrono::seconds rekey_time{3600};

    // Wanted group-exchange sizes; libssh asks for 2048/2048/8192 and cannot be told otherwise.
    unsigned gex_min_bits = 3072;
    unsigned gex_preferred_bits = 8192;
    unsigned gex_max_bits = 8192;

    std::vector<std::string> key_exchange;
    std::vector<std::string> host_keys;
    std::vector<std::string> ciphers;
    std::vector<std::string> macs;
    std::vector<std::string> compression;
    bool tcp_nodelay = true;
};

// Why a connection ends when its keepalive gives up on a server that went silent.
inline constexpr std::string_view kNoAnswerFromServer = "Connection lost: no answer from the server";

// The configuration every session uses.
const ClientConfig& client_config();

// Names of `list` that libssh 0.11 can place in its KEXINIT, in the same order. Key exchange names it
// does not implement are dropped, and so are the extension and strict-exchange markers: libssh appends
// the client markers ("ext-info-c", "kex-strict-c-v00@openssh.com") itself, and the server markers have
// no meaning in a client's proposal.
std::vector<std::string> offered_key_exchange(const std::vector<std::string>& list);

// The names of `list` left out by `offered_key_exchange`.
std::vector<std::string> unoffered_key_exchange(const std::vector<std::string>& list);

std::string join_names(const std::vector<std::string>& names);

} // namespace tolvane::connection_core::session
