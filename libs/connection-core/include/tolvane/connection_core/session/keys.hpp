#pragma once

#include "tolvane/common/secret.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ssh_key_struct;

namespace tolvane::connection_core::session {

inline constexpr std::size_t kMaxKeyTextBytes = 65'536;
inline constexpr std::size_t kMaxPassphraseBytes = 1024;
inline constexpr std::uint32_t kMaxBcryptRounds = 64;
inline constexpr std::size_t kMinSaltBytes = 16;
inline constexpr std::size_t kMaxSaltBytes = 64;

// An OpenSSH private key container ("openssh-key-v1"), read far enough to judge its encryption before any
// decryption work. Keeps the text for the decoder.
struct ParsedKey {
    SecretString text;
    std::string cipher;              // "none" when unencrypted
    std::string kdf;                 // "none" or "bcrypt"
    std::vector<unsigned char> salt; // bcrypt only
    std::uint32_t rounds = 0;        // bcrypt only

    bool encrypted() const noexcept { return cipher != "none"; }
};

// "SSH key exceeds input limit" for a key text over 64 KiB or a passphrase over 1 KiB.
void check_key_input(const SecretString& key_text, const std::optional<SecretString>& passphrase);

// Reads the container; anything else (a PEM key among them) fails under "Import an OpenSSH-format private
// key".
ParsedKey parse_private_key(SecretString text);

// "SSH key KDF exceeds supported limits" unless a bcrypt key has 1 to 64 rounds and a 16 to 64 byte salt.
void check_kdf_limits(const ParsedKey& key);

// A usable private key (libssh's), freed on release.
class PrivateKey {
public:
    PrivateKey() = default;
    explicit PrivateKey(ssh_key_struct* key) noexcept
        : key_(key) {}
    PrivateKey(PrivateKey&& other) noexcept
        : key_(std::exchange(other.key_, nullptr)) {}
    PrivateKey& operator=(PrivateKey&& other) noexcept;
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;
    ~PrivateKey();

    ssh_key_struct* get() const noexcept { return key_; }
    std::string algorithm() const;

private:
    ssh_key_struct* key_ = nullptr;
};

class DecoderGate;

// One of the process's key-decryption permits; returned to its gate when released.
class DecoderPermit {
public:
    DecoderPermit() = default;
    DecoderPermit(DecoderPermit&& other) noexcept
        : gate_(std::move(other.gate_)) {}
    DecoderPermit& operator=(DecoderPermit&& other) noexcept;
    DecoderPermit(const DecoderPermit&) = delete;
    DecoderPermit& operator=(const DecoderPermit&) = delete;
    ~DecoderPermit() { release(); }

    void release() noexcept;
    explicit operator bool() const noexcept { return gate_ != nullptr; }

private:
    friend class DecoderGate;
    struct State;
    explicit DecoderPermit(std::shared_ptr<State> gate) noexcept
        : gate_(std::move(gate)) {}
    std::shared_ptr<State> gate_;
};

// A counting semaphore whose waiters queue in arrival order. A waiter cancelled while queued leaves the
// queue; a permit granted to a waiter that is gone before it resumes goes back to the gate.
class DecoderGate {
public:
    explicit DecoderGate(std::size_t permits);
    boost::asio::awaitable<DecoderPermit> acquire();
    std::size_t available() const;

private:
    std::shared_ptr<DecoderPermit::State> state_;
};

// The process-wide gate of two permits that every opening shares for key decryption.
DecoderGate& DECODERS();

// Decrypts (or, for an unencrypted key, just imports) the key. Runs on the blocking pool holding `permit`
// for its whole run; the permit is returned and the passphrase wiped before it returns. A missing
// passphrase for an encrypted key: "SSH key passphrase required".
PrivateKey decode_key(const ParsedKey& key, std::optional<SecretString> passphrase, DecoderPermit permit);

} // namespace tolvane::connection_core::session
