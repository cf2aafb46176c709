// Costs of the vault file: what a user waits for on unlock and on every save, beside the raw primitives.
#include "tolvane/testing/temp_dir.hpp"
#include "tolvane/vault/crypto.hpp"
#include "tolvane/vault/storage.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <sodium.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace {

namespace crypto = tolvane::vault::crypto;
namespace storage = tolvane::vault::storage;
namespace fs = std::filesystem;

// Unlocking by passphrase is timed beside a bare Argon2id call, and resealing beside a bare
// XChaCha20-Poly1305 encryption of the same sizes. The unlock, reseal and replace benchmarks share
// one vault file; the latter two open it with the recovery key before their timed loops. Replacing
// rewrites that file, so whatever opens it afterwards reads the larger content.
constexpr const char* kPassphrase = "benchmark vault passphrase";

// One vault file for the whole run, in a directory removed at exit.
struct BenchVault {
    tolvane::testing::TempDir dir{"vault-bench-"};
    fs::path path;
    std::string recovery;
    BenchVault() {
        path = dir.path() / "user-vault.json";
        auto created = storage::Store::create(path, kPassphrase, "{}");
        // An owned copy, because `created` ends with this constructor while the benchmarks need
        // the key later.
        recovery = std::string(created.recovery_key.view());
    }
};

// The vault is created on the first call, so a run filtered to the raw primitives never makes one.
BenchVault& bench_vault() {
    static BenchVault vault;
    return vault;
}

std::string plaintext(std::size_t size) {
    return std::string(size, 'x');
}

void size_args(benchmark::internal::Benchmark* b) {
    // The cast to long gives the braced list a single element type, which the loop needs. Each
    // size reaches the benchmark as state.range(0).
    for (long size : {1L << 10, 64L << 10, 1L << 20, long(crypto::kMaxPlaintextBytes)})
        b->Arg(size);
}

void BM_Unlock(benchmark::State& state) {
    const auto secret = storage::UnlockSecret::passphrase(kPassphrase);
    for (auto _ : state)
        benchmark::DoNotOptimize(storage::Store::unlock(bench_vault().path, secret).revision());
}
BENCHMARK(BM_Unlock)->Unit(benchmark::kMillisecond);

void BM_RawArgon2id(benchmark::State& state) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0)
        state.SkipWithError("sodium_init failed");
    unsigned char key[32], salt[16] = {};
    for (auto _ : state) {
        // libsodium takes the memory limit in bytes. Widening to size_t before multiplying keeps
        // the product out of 32-bit arithmetic, where 4194304 KiB times 1024 would wrap to 0.
        if (crypto_pwhash_argon2id(key, sizeof key, kPassphrase, std::strlen(kPassphrase), salt,
                                   crypto::kKdfIterations, std::size_t{crypto::kKdfMemoryKib} * 1024,
                                   crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0)
            state.SkipWithError("Argon2id failed");
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond);

void BM_Reseal(benchmark::State& state) {
    // Opening the store's backup yields the object that reseals, so the loop calls reseal directly
    // and not through Store::replace.
    crypto::Opened opened = crypto::open_recovery(
        storage::Store::unlock(bench_vault().path, storage::UnlockSecret::recovery(bench_vault().recovery))
            .backup(),
        bench_vault().recovery);
    const std::string text = plaintext(std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(opened.reseal(text));
    // Throughput counts plaintext only: 10 iterations of 1024 bytes report 10240.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Reseal)->Apply(size_args)->Unit(benchmark::kMicrosecond);

void BM_RawXChaCha20Poly1305(benchmark::State& state) {
    if (sodium_init() < 0)
        state.SkipWithError("sodium_init failed");
    const std::string text = plaintext(std::size_t(state.range(0)));
    // The tag is written behind the ciphertext, so the buffer must hold both.
    std::vector<unsigned char> out(text.size() + crypto::kTagSize);
    unsigned char key[32] = {}, nonce[24] = {};
    for (auto _ : state) {
        unsigned long long out_size = 0;
        // No additional data is passed, and the last null is the secret nonce, which this
        // construction does not use.
        crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &out_size,
                                                   reinterpret_cast<const unsigned char*>(text.data()),
                                                   text.size(), nullptr, 0, nullptr, nonce, key);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawXChaCha20Poly1305)->Apply(size_args)->Unit(benchmark::kMicrosecond);

// A full save: read and hash the file, reseal, write through a flushed temporary file, rename, flush the
// directory, and decrypt what was written.
void BM_ReplaceNearCap(benchmark::State& state) {
    storage::Store store =
        storage::Store::unlock(bench_vault().path, storage::UnlockSecret::recovery(bench_vault().recovery));
    const std::string text = plaintext(std::size_t(state.range(0)));
    // The revision is read anew for each save, so replace is given the store's current one even
    // after earlier iterations.
    for (auto _ : state)
        store.replace(store.revision(), text);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReplaceNearCap)->Arg(long(crypto::kMaxPlaintextBytes))->Unit(benchmark::kMillisecond);

} // namespace
