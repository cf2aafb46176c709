#include "tolvane/connection_core/session/keys.hpp"

#include "tolvane/common/base64.hpp"
#include "tolvane/common/error.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <libssh/libssh.h>
#include <list>
#include <mutex>

namespace tolvane::connection_core::session {

namespace asio = boost::asio;

// ---- container reading ----

namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Standard Base64 over lines: white space between characters is skipped and the padding (at most two "=",
// white space around it) may be left out.
SecretBytes decode_base64(std::string_view body) {
    std::size_t end = body.size();
    std::size_t padding = 0;
    for (; end > 0 && (is_blank(body[end - 1]) || body[end - 1] == '='); --end)
        padding += body[end - 1] == '=';
    auto blob = padding > 2 ? std::nullopt
                            : base64::decode_secret(body.substr(0, end), base64::Padding::none, " \t\r\n");
    if (!blob)
        throw Error("Malformed OpenSSH private key");
    return std::move(*blob);
}

class Reader {
public:
    explicit Reader(const SecretBytes& data)
        : data_(data) {}

    bool take_magic() {
        if (data_.size() < kMagic.size() || std::memcmp(data_.data(), kMagic.data(), kMagic.size()) != 0)
            return false;
        pos_ = kMagic.size();
        return true;
    }
    std::uint32_t u32() {
        need(4);
        std::uint32_t v = (std::uint32_t(data_[pos_]) << 24) | (std::uint32_t(data_[pos_ + 1]) << 16) |
                          (std::uint32_t(data_[pos_ + 2]) << 8) | std::uint32_t(data_[pos_ + 3]);
        pos_ += 4;
        return v;
    }
    std::vector<unsigned char> bytes() {
        std::uint32_t n = u32();
        need(n);
        std::vector<unsigned char> v(data_.begin() + pos_, data_.begin() + pos_ + n);
        pos_ += n;
        return v;
    }
    std::string text() {
        auto v = bytes();
        return {v.begin(), v.end()};
    }
    void skip_string() {
        std::uint32_t n = u32();
        need(n);
        pos_ += n;
    }
    bool at_end() const { return pos_ == data_.size(); }

private:
    void need(std::size_t n) const {
        if (data_.size() - pos_ < n)
            throw Error("Malformed OpenSSH private key");
    }
    const SecretBytes& data_;
    std::size_t pos_ = 0;
};

std::string_view armoured_body(std::string_view text) {
    auto begin = text.find(kBegin);
    if (begin == std::string_view::npos)
        throw Error("Not an OpenSSH private key");
    for (std::size_t i = 0; i < begin; ++i)
        if (!is_blank(text[i]))
            throw Error("Not an OpenSSH private key");
    auto body_start = begin + kBegin.size();
    auto end = text.find(kEnd, body_start);
    if (end == std::string_view::npos)
        throw Error("Malformed OpenSSH private key");
    for (std::size_t i = end + kEnd.size(); i < text.size(); ++i)
        if (!is_blank(text[i]))
            throw Error("Malformed OpenSSH private key");
    return text.substr(body_start, end - body_start);
}

void read_container(ParsedKey& key) {
    SecretBytes blob = decode_base64(armoured_body(key.text.view()));
    Reader r(blob);
    if (!r.take_magic())
        throw Error("Not an OpenSSH private key");
    key.cipher = r.text();
    key.kdf = r.text();
    auto options = r.bytes();
    if (r.u32() != 1)
        throw Error("Unsupported number of keys in an OpenSSH private key");
    r.skip_string(); // public key
    r.skip_string(); // private section, encrypted or not
    if (key.kdf == "none") {
        if (!options.empty() || key.cipher != "none")
            throw Error("Malformed OpenSSH private key");
    } else if (key.kdf == "bcrypt") {
        if (key.cipher == "none")
            throw Error("Malformed OpenSSH private key");
        SecretBytes opts(options.begin(), options.end());
        Reader o(opts);
        key.salt = o.bytes();
        key.rounds = o.u32();
        if (!o.at_end())
            throw Error("Malformed OpenSSH private key");
    } else {
        throw Error("Unsupported OpenSSH private key derivation");
    }
}

} // namespace

void check_key_input(const SecretString& key_text, const std::optional<SecretString>& passphrase) {
    if (key_text.size() > kMaxKeyTextBytes || (passphrase && passphrase->size() > kMaxPassphraseBytes))
        throw Error("SSH key exceeds input limit");
}

ParsedKey parse_private_key(SecretString text) {
    ParsedKey key;
    key.text = std::move(text);
    with_context("Import an OpenSSH-format private key", [&] { read_container(key); });
    return key;
}

void check_kdf_limits(const ParsedKey& key) {
    if (key.kdf != "bcrypt")
        return;
    if (key.rounds < 1 || key.rounds > kMaxBcryptRounds || key.salt.size() < kMinSaltBytes ||
        key.salt.size() > kMaxSaltBytes)
        throw Error("SSH key KDF exceeds supported limits");
}

// ---- the decoded key ----

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
    if (this != &other) {
        if (key_)
            ssh_key_free(key_);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

PrivateKey::~PrivateKey() {
    if (key_)
        ssh_key_free(key_);
}

std::string PrivateKey::algorithm() const {
    const char* name = key_ ? ssh_key_type_to_char(ssh_key_type(key_)) : nullptr;
    return name ? name : "";
}

PrivateKey decode_key(const ParsedKey& key, std::optional<SecretString> passphrase, DecoderPermit permit) {
    struct Cleanup {
        std::optional<SecretString>& passphrase;
        DecoderPermit& permit;
        ~Cleanup() {
            if (passphrase)
                passphrase->wipe();
            permit.release();
        }
    } cleanup{passphrase, permit};

    const char* secret = nullptr;
    if (key.encrypted()) {
        if (!passphrase)
            throw Error("SSH key passphrase required");
        // libssh reads the passphrase as a C string: one with a NUL would be cut short there.
        if (passphrase->find('\0') != SecretString::npos)
            throw Error("SSH key passphrase contains a NUL character");
        secret = passphrase->c_str();
    }
    ssh_key out = nullptr;
    int rc = ssh_pki_import_privkey_base64(key.text.c_str(), secret, nullptr, nullptr, &out);
    if (rc != SSH_OK || out == nullptr)
        throw Error(key.encrypted() ? "Wrong passphrase or unreadable SSH private key"
                                    : "Unreadable SSH private key");
    return PrivateKey(out);
}

// ---- the decoder gate ----

struct DecoderPermit::State {
    using Handler = asio::any_completion_handler<void(boost::system::error_code, DecoderPermit)>;
    struct Waiter {
        std::uint64_t id;
        Handler handler;
    };

    std::mutex mutex;
    std::size_t available = 0;
    std::list<Waiter> waiters;
    std::uint64_t next_id = 0;
};

DecoderPermit& DecoderPermit::operator=(DecoderPermit&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
    }
    return *this;
}

namespace {

template <class Handler, class... Args> void post_to(Handler handler, Args... args) {
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::blocking.never);
    ex.execute(
        [h = std::move(handler), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
}

} // namespace

void DecoderPermit::release() noexcept {
    auto state = std::move(gate_);
    if (!state)
        return;
    std::unique_lock lock(state->mutex);
    if (state->waiters.empty()) {
        ++state->available;
        return;
    }
    auto handler = std::move(state->waiters.front().handler);
    state->waiters.pop_front();
    lock.unlock();
    // The permit travels inside the posted completion: if the waiter is gone before it runs, the
    // completion is destroyed and the permit comes back here.
    post_to(std::move(handler), boost::system::error_code{}, DecoderPermit(state));
}

DecoderGate::DecoderGate(std::size_t permits)
    : state_(std::make_shared<DecoderPermit::State>()) {
    state_->available = permits;
}

std::size_t DecoderGate::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

asio::awaitable<DecoderPermit> DecoderGate::acquire() {
    auto state = state_;
    auto initiate = [state](auto handler) {
        std::unique_lock lock(state->mutex);
        if (state->available > 0) {
            --state->available;
            lock.unlock();
            post_to(std::move(handler), boost::system::error_code{}, DecoderPermit(state));
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto id = state->next_id++;
        state->waiters.push_back({id, DecoderPermit::State::Handler(std::move(handler))});
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr(state), id](asio::cancellation_type_t) {
                auto s = weak.lock();
                if (!s)
                    return;
                std::unique_lock l(s->mutex);
                for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                    if (it->id == id) {
                        auto h = std::move(it->handler);
                        s->waiters.erase(it);
                        l.unlock();
                        post_to(std::move(h), boost::system::error_code(asio::error::operation_aborted),
                                DecoderPermit());
                        return;
                    }
                }
            });
        }
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(boost::system::error_code, DecoderPermit)>(
        initiate, asio::use_awaitable);
}

DecoderGate& DECODERS() {
    static DecoderGate gate(2);
    return gate;
}

} // namespace tolvane::connection_core::session
