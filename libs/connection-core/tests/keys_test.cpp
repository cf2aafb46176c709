#include "tolvane/common/base64.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/session/keys.hpp"
#include "tolvane/testing/files.hpp"
#include "tolvane/testing/temp_dir.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

using namespace tolvane;
using namespace tolvane::connection_core::session;

namespace {

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// A container with the given encryption header and a dummy key inside: enough for the checks that run
// before any decryption.
std::string container(std::string_view cipher, std::string_view kdf, std::size_t salt_bytes,
                      std::uint32_t rounds) {
    std::string blob("openssh-key-v1\0", 15);
    put_string(blob, cipher);
    put_string(blob, kdf);
    std::string options;
    if (kdf == "bcrypt") {
        put_string(options, std::string(salt_bytes, 's'));
        put_u32(options, rounds);
    }
    put_string(blob, options);
    put_u32(blob, 1);
    put_string(blob, "public key blob");
    put_string(blob, std::string(64, 'p'));
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    auto b64 = base64::encode({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
    for (std::size_t i = 0; i < b64.size(); i += 70)
        text += b64.substr(i, 70) + "\n";
    return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

std::string outcome(const std::function<void()>& f) {
    try {
        f();
        return "ok";
    } catch (const Error& e) {
        return e.full();
    }
}

std::string parse_and_limit(const std::string& text) {
    return outcome([&] { check_kdf_limits(parse_private_key(SecretString(text))); });
}

// Keys made by ssh-keygen once for the whole suite.
class GeneratedKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        made_ = std::make_unique<tolvane::testing::TempDir>("tolvane-keys-");
        dir_ = made_->path();
        auto gen = [](const std::string& args, const std::string& name) {
            auto cmd = "ssh-keygen -q " + args + " -f " + (dir_ / name).string() + " >/dev/null 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        };
        gen("-t ed25519 -N ''", "plain");
        gen("-t ed25519 -a 16 -N 'correct horse'", "locked");
        gen("-t rsa -b 2048 -m PEM -N ''", "pem");
    }
    static void TearDownTestSuite() { made_.reset(); }
    static std::string key(const std::string& name) { return tolvane::testing::read_file(dir_ / name); }
    static inline std::unique_ptr<tolvane::testing::TempDir> made_;
    static inline std::filesystem::path dir_;
};

DecoderPermit take_permit(DecoderGate& gate) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, gate.acquire(), boost::asio::use_future);
    io.run();
    return f.get();
}

} // namespace

TEST(KeysTest, InputLimits) {
    auto check = [](std::size_t key, std::optional<std::size_t> pass) {
        std::optional<SecretString> p;
        if (pass)
            p = SecretString(std::string(*pass, 'x'));
        return outcome([&] { check_key_input(SecretString(std::string(key, 'k')), p); });
    };
    EXPECT_EQ(check(65536, std::nullopt), "ok");
    EXPECT_EQ(check(65537, std::nullopt), "SSH key exceeds input limit");
    EXPECT_EQ(check(100, 1024), "ok");
    EXPECT_EQ(check(100, 1025), "SSH key exceeds input limit");
}

TEST(KeysTest, KdfLimitTable) {
    struct Case {
        std::size_t salt;
        std::uint32_t rounds;
        const char* expected;
    };
    const Case cases[] = {
        {16, 64, "ok"},
        {16, 1, "ok"},
        {64, 16, "ok"},
        {16, 65, "SSH key KDF exceeds supported limits"},
        {16, 0, "SSH key KDF exceeds supported limits"},
        {15, 16, "SSH key KDF exceeds supported limits"},
        {65, 16, "SSH key KDF exceeds supported limits"},
        {16, 0xffffffffu, "SSH key KDF exceeds supported limits"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_and_limit(container("aes256-ctr", "bcrypt", c.salt, c.rounds)), c.expected)
            << "salt " << c.salt << " rounds " << c.rounds;
    EXPECT_EQ(parse_and_limit(container("none", "none", 0, 0)), "ok");
}

TEST(KeysTest, ContainerErrorsCarryTheImportContext) {
    const std::string ctx = "Import an OpenSSH-format private key: ";
    auto good = container("none", "none", 0, 0);
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIEow==\n-----END RSA PRIVATE KEY-----\n",
         ctx + "Not an OpenSSH private key"},
        {"", ctx + "Not an OpenSSH private key"},
        {"garbage " + good, ctx + "Not an OpenSSH private key"},
        {good.substr(0, 60), ctx + "Malformed OpenSSH private key"},
        {good + "trailing", ctx + "Malformed OpenSSH private key"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA!!\n-----END OPENSSH PRIVATE KEY-----\n",
         ctx + "Malformed OpenSSH private key"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
         ctx + "Not an OpenSSH private key"},
        {container("aes256-ctr", "scrypt", 0, 0), ctx + "Unsupported OpenSSH private key derivation"},
        {container("none", "bcrypt", 16, 16), ctx + "Malformed OpenSSH private key"},
        {container("aes256-ctr", "none", 0, 0), ctx + "Malformed OpenSSH private key"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_and_limit(c.text), c.expected) << c.text;
}

TEST(KeysTest, MissingPassphraseIsRefusedBeforeAnyDecryption) {
    DecoderGate gate(1);
    auto key = parse_private_key(SecretString(container("aes256-ctr", "bcrypt", 16, 64)));
    EXPECT_EQ(outcome([&] { decode_key(key, std::nullopt, take_permit(gate)); }),
              "SSH key passphrase required");
    EXPECT_EQ(gate.available(), 1u) << "the permit comes back on failure";
}

TEST_F(GeneratedKeys, DecodesPlainAndLockedKeys) {
    DecoderGate gate(2);
    auto plain = parse_private_key(SecretString(key("plain")));
    EXPECT_FALSE(plain.encrypted());
    // A passphrase given with an unencrypted key is ignored.
    auto k = decode_key(plain, SecretString("unused"), take_permit(gate));
    EXPECT_EQ(k.algorithm(), "ssh-ed25519");

    auto locked = parse_private_key(SecretString(key("locked")));
    EXPECT_TRUE(locked.encrypted());
    EXPECT_EQ(locked.kdf, "bcrypt");
    EXPECT_EQ(locked.rounds, 16u);
    EXPECT_NO_THROW(check_kdf_limits(locked));
    EXPECT_EQ(decode_key(locked, SecretString("correct horse"), take_permit(gate)).algorithm(),
              "ssh-ed25519");
    EXPECT_EQ(outcome([&] { decode_key(locked, SecretString("wrong"), take_permit(gate)); }),
              "Wrong passphrase or unreadable SSH private key");
    EXPECT_EQ(outcome([&] { decode_key(locked, std::nullopt, take_permit(gate)); }),
              "SSH key passphrase required");
    EXPECT_EQ(gate.available(), 2u);
}

TEST_F(GeneratedKeys, PemKeyIsRefused) {
    EXPECT_EQ(parse_and_limit(key("pem")),
              "Import an OpenSSH-format private key: Not an OpenSSH private key");
}

TEST(DecoderGateTest, ThirdWaiterWaitsAndCancelledWaiterLeavesTheQueue) {
    boost::asio::io_context io;
    DecoderGate gate(2);
    auto first = take_permit(gate);
    auto second = take_permit(gate);
    EXPECT_EQ(gate.available(), 0u);

    bool third_done = false;
    DecoderPermit third;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            third = co_await gate.acquire();
            third_done = true;
        },
        boost::asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
    EXPECT_FALSE(third_done) << "a third unlock waits for a permit";

    first.release();
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
    EXPECT_TRUE(third_done);
    EXPECT_EQ(gate.available(), 0u);

    // A waiter cancelled while queued must not swallow the next permit.
    boost::asio::cancellation_signal cancel;
    bool fourth_failed = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            try {
                co_await gate.acquire();
            } catch (const boost::system::system_error&) {
                fourth_failed = true;
            }
        },
        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
    cancel.emit(boost::asio::cancellation_type::terminal);
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
    EXPECT_TRUE(fourth_failed);
    second.release();
    third.release();
    EXPECT_EQ(gate.available(), 2u);
}
