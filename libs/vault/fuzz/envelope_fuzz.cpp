// The vault file's envelope reader over arbitrary bytes: what it accepts writes back as its compact file
// text, which reads back to the same envelope and the same text.
#include "fuzz_support.hpp"
#include "tolvane/vault/crypto.hpp"

namespace crypto = tolvane::vault::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto envelope = fuzz::accepted([&] { return crypto::parse(fuzz::text(data, size)); });
    if (!envelope)
        return 0;
    const std::string written = crypto::serialize(*envelope);
    const crypto::Envelope back = crypto::parse(written);
    fuzz::require(back == *envelope && crypto::serialize(back) == written);
    return 0;
}
