/*
 * Supplies the SSH algorithm preferences as one shared configuration and splits a key exchange
 * list into the names libssh can be given and the ones it cannot. Both filters ask the same
 * predicate, so a name lands in exactly one of the two results, in its original order.
 */
#include "tolvane/connection_core/session/config.hpp"

#include <algorithm>
#include <array>

namespace tolvane::connection_core::session {

namespace {

// Key exchange names of our list that libssh 0.11 cannot offer.
constexpr std::array<std::string_view, 7> kNotOfferable = {
    "mlkem768x25519-sha256",
    "diffie-hellman-group17-sha512",
    "diffie-hellman-group15-sha512",
    "ext-info-c",
    "ext-info-s",
    "kex-strict-c-v00@openssh.com",
    "kex-strict-s-v00@openssh.com",
};

// Matches whole names exactly; a name missing from the table counts as offerable.
bool offerable(std::string_view name) {
    return std::find(kNotOfferable.begin(), kNotOfferable.end(), name) == kNotOfferable.end();
}

// Order matters: SSH negotiation settles on the client's first name that the server also supports.
// The key exchange list keeps names libssh cannot offer; of its 13, `offered_key_exchange` passes
// 6.
ClientConfig make_config() {
    ClientConfig c;
    c.key_exchange = {
        "mlkem768x25519-sha256",
        "curve25519-sha256",
        "curve25519-sha256@libssh.org",
        "diffie-hellman-group-exchange-sha256",
        "diffie-hellman-group18-sha512",
        "diffie-hellman-group17-sha512",
        "diffie-hellman-group16-sha512",
        "diffie-hellman-group15-sha512",
        "diffie-hellman-group14-sha256",
        "ext-info-c",
        "ext-info-s",
        "kex-strict-c-v00@openssh.com",
        "kex-strict-s-v00@openssh.com",
    };
    c.host_keys = {"ssh-ed25519",
                   "ecdsa-sha2-nistp256",
                   "ecdsa-sha2-nistp384",
                   "ecdsa-sha2-nistp521",
                   "rsa-sha2-512",
                   "rsa-sha2-256",
                   "ssh-rsa"};
    c.ciphers = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes256-ctr", "aes192-ctr",
                 "aes128-ctr"};
    c.macs = {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512",
              "hmac-sha2-256"};
    c.compression = {"none"};
    return c;
}

} // namespace

const ClientConfig& client_config() {
    // Built on the first call, which C++ makes thread-safe; the reference stays valid until
    // program exit.
    static const ClientConfig config = make_config();
    return config;
}

std::vector<std::string> offered_key_exchange(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out),
                 [](const auto& n) { return offerable(n); });
    return out;
}

std::vector<std::string> unoffered_key_exchange(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out),
                 [](const auto& n) { return !offerable(n); });
    return out;
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        // Testing `out` avoids a leading comma: {"a", "b"} gives "a,b", and an empty list gives an
        // empty string.
        if (!out.empty())
            out += ',';
        out += n;
    }
    return out;
}

} // namespace tolvane::connection_core::session
