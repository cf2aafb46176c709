/*
 * Turns PEM text supplied by the caller into a checked list of CA certificates and joins such a
 * list to the built-in roots. read_trusted_cas walks the text through next_block, has
 * authority_certificate parse and check each certificate block, and writes it out again with
 * to_pem, so the result holds re-encoded certificates and none of the text around them.
 * trust_bundle then places the built-in roots before that list. Refusals and failed allocations
 * are thrown as Error.
 */
#include "tolvane/sync_client/trust.hpp"

#include "public_roots.hpp"
#include "tolvane/common/error.hpp"

#include <cstring>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tolvane::sync_client::transport {
namespace {

const char* const kInvalidCa = "Invalid trusted CA certificate";

struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct OpenSslFree {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// One PEM block as OpenSSL frames it; `end` when the text holds no further block.
struct PemBlock {
    bool end = false;
    std::string name;
    std::unique_ptr<unsigned char, OpenSslFree> data;
    long size = 0;
};

PemBlock next_block(BIO* in) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    // OpenSSL's error queue may still hold entries from earlier calls on this thread; without
    // clearing it, the error peeked at below might not belong to this read.
    ERR_clear_error();
    if (PEM_read_bio(in, &name, &header, &data, &size) != 1) {
        // Running out of text after the last block is the normal end; broken framing or base64 is not.
        const unsigned long error = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)
            return PemBlock{true, {}, nullptr, 0};
        throw Error(kInvalidCa);
    }
    // The block takes ownership of data but copies name, so name and header can be freed here.
    PemBlock block{false, name, std::unique_ptr<unsigned char, OpenSslFree>(data), size};
    OPENSSL_free(name);
    OPENSSL_free(header);
    return block;
}

// The DER bytes must be exactly one certificate, and one that may sign others.
std::unique_ptr<X509, X509Deleter> authority_certificate(const PemBlock& block) {
    const unsigned char* at = block.data.get();
    // d2i_X509 moves `at` past the bytes it parsed. A 900-byte block whose certificate ends at
    // byte 890 leaves `at` 10 short of the end and is refused below.
    std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &at, block.size));
    ERR_clear_error();
    if (!cert || at != block.data.get() + block.size || X509_check_ca(cert.get()) == 0)
        throw Error(kInvalidCa);
    return cert;
}

std::string to_pem(X509* cert) {
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert) != 1)
        throw Error("Out of memory");
    char* bytes = nullptr;
    // `bytes` points into the BIO's own buffer, so the text is copied before `out` is destroyed.
    const long size = BIO_get_mem_data(out.get(), &bytes);
    return std::string(bytes, static_cast<std::size_t>(size));
}

} // namespace

std::span<const std::string_view> builtin_roots() noexcept {
    return detail::public_roots();
}

std::string read_trusted_cas(std::string_view ca_pem) {
    if (ca_pem.empty())
        return {};
    Bio in(BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size())));
    if (!in)
        throw Error("Out of memory");
    std::string pem;
    std::size_t count = 0;
    for (PemBlock block = next_block(in.get()); !block.end; block = next_block(in.get())) {
        // Blocks with another label are skipped and not counted, so text holding nothing but a key
        // ends in the count error below.
        if (block.name != PEM_STRING_X509)
            continue;
        // A seventeenth certificate is refused by count even when it would not parse.
        if (++count > kMaxTrustedCas)
            throw Error("Provide one to sixteen CA certificates");
        pem += to_pem(authority_certificate(block).get());
    }
    if (count == 0)
        throw Error("Provide one to sixteen CA certificates");
    return pem;
}

std::string trust_bundle(std::string_view trusted_cas) {
    std::string bundle;
    for (std::string_view root : builtin_roots()) {
        bundle.append(root);
        // Keeps the BEGIN line of the next certificate from being joined to the END line of this
        // one.
        if (!root.empty() && root.back() != '\n')
            bundle.push_back('\n');
    }
    bundle.append(trusted_cas);
    return bundle;
}

} // namespace tolvane::sync_client::transport
