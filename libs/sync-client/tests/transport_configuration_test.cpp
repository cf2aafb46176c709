/*
 * Checks what the transport accepts as a service origin, as a configuration and as a list of
 * trusted CA certificates, mostly by the exact sentence a refusal carries. Expected refusals run
 * through sentence_of, which turns a thrown Error into text that can sit in a table beside its
 * input. The certificates come from certificate(), so the first test that asks for one makes or
 * finds the shared directory. The last test ties the built-in roots to the .crt files in
 * TOLVANE_ROOTS_DIR and checks how they are joined with the user's own certificates.
 */
#include "test_certificates.hpp"
#include "tolvane/sync_client/transport.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using namespace tolvane;
using namespace tolvane::sync_client::transport;
using tolvane::sync_client::testing::certificate;

namespace {

const std::string kNotAnOrigin = "Use an HTTPS service origin without a path or credentials";

// Gives a fixed marker when f returns normally, so a refusal that fails to come shows up as an
// ordinary text mismatch. Exceptions that are not an Error pass through and fail the test.
std::string sentence_of(auto&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.sentence();
    }
    return "(no error)";
}

} // namespace

TEST(transport_origin, NormalisedForms) {
    struct Case {
        const char* server;
        const char* origin;
    };
    const Case cases[] = {
        {"https://sync.example.com", "https://sync.example.com"},
        {"https://sync.example.com/", "https://sync.example.com"},
        {"HTTPS://Sync.Example.COM/", "https://sync.example.com"},
        {"https://sync.example.com:443/", "https://sync.example.com"},
        {"https://sync.example.com:8443/", "https://sync.example.com:8443"},
        {"https://127.0.0.1:4430", "https://127.0.0.1:4430"},
        {"https://127.1/", "https://127.0.0.1"},
        {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443"},
        {"https://sync.example.com/.", "https://sync.example.com"},
        {"  https://sync.example.com/\n", "https://sync.example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        EXPECT_EQ(normalize_origin(c.server), c.origin);
    }
}

TEST(transport_origin, RefusedForms) {
    // These parse as URLs but use another scheme or carry more than an origin. A bare "?" or "#"
    // and an empty user name before "@" are refused as well, so it is the presence of the part
    // that counts, not whether it has content.
    const char* refused[] = {
        "http://sync.example.com/",       "ftp://sync.example.com/",
        "https://sync.example.com/v1",    "https://sync.example.com//",
        "https://sync.example.com/?",     "https://sync.example.com/?a=1",
        "https://sync.example.com/#",     "https://sync.example.com/#top",
        "https://user@sync.example.com/", "https://user:pw@sync.example.com/",
        "https://:pw@sync.example.com/",  "https://@sync.example.com/",
    };
    for (const char* server : refused) {
        SCOPED_TRACE(server);
        EXPECT_EQ(sentence_of([&] { normalize_origin(server); }), kNotAnOrigin);
    }
}

TEST(transport_origin, UnparseableTextNeverRepeatsTheInput) {
    // Text that does not parse gets a different sentence from kNotAnOrigin. Port 65536 is one past
    // the highest port number, 65535.
    const char* broken[] = {"sync.example.com", "https://", "https://se cret/", "https://h:65536/",
                            "https://bücher.de/"};
    for (const char* server : broken) {
        SCOPED_TRACE(server);
        const std::string sentence = sentence_of([&] { normalize_origin(server); });
        EXPECT_NE(sentence, "(no error)");
        EXPECT_NE(sentence, kNotAnOrigin);
        EXPECT_EQ(sentence.find("se cret"), std::string::npos);
        EXPECT_EQ(sentence.find("bücher"), std::string::npos);
    }
}

TEST(transport_configuration, SizeLimitsComeFirst) {
    const std::string server_at_limit = "https://" + std::string(kMaxServerBytes - 8, 'a');
    ASSERT_EQ(server_at_limit.size(), kMaxServerBytes);
    // At the limit the size check passes and the origin rules decide (a host this long is no host name).
    EXPECT_NE(sentence_of([&] { check_configuration(server_at_limit, ""); }), "Sync configuration too large");
    EXPECT_EQ(sentence_of([&] { check_configuration(server_at_limit + "a", ""); }),
              "Sync configuration too large");
    // Too large before any parsing: the text is not even a URL.
    EXPECT_EQ(sentence_of([&] { check_configuration(std::string(kMaxServerBytes + 1, '#'), ""); }),
              "Sync configuration too large");

    std::string pem = certificate("ca.pem");
    // Fills up with newlines to exactly kMaxCaPemBytes, which is still accepted; one more newline
    // is refused. The subtraction is unsigned, so ca.pem itself must not be longer than the limit.
    pem.append(kMaxCaPemBytes - pem.size(), '\n');
    EXPECT_EQ(check_configuration("https://127.0.0.1:1/", pem).origin, "https://127.0.0.1:1");
    EXPECT_EQ(sentence_of([&] { check_configuration("https://127.0.0.1:1/", pem + "\n"); }),
              "Sync configuration too large");
}

TEST(transport_trust, CertificateCountsAndKinds) {
    struct Case {
        std::string pem;
        std::string sentence; // empty: accepted
    };
    const std::string ca = certificate("ca.pem");
    // Two refusals are told apart here. Text without a certificate block counts as zero
    // certificates and gets the count sentence, as seventeen do. A block that is cut short, cannot
    // be decoded or is no CA gets the other sentence, even when a good CA stands before it.
    // Cutting 30 characters takes away the whole END line, which is 25 characters and a newline.
    const Case cases[] = {
        {ca, ""},
        {"# the service's CA\n" + ca + "trailing notes\n", ""},
        {certificate("ca16.pem"), ""},
        {certificate("ca17.pem"), "Provide one to sixteen CA certificates"},
        {"no certificate here\n", "Provide one to sixteen CA certificates"},
        {certificate("ca.key"), "Provide one to sixteen CA certificates"},
        {certificate("leaf-only.pem"), "Invalid trusted CA certificate"},
        {certificate("leaf.pem"), "Invalid trusted CA certificate"},
        {ca + certificate("leaf-only.pem"), "Invalid trusted CA certificate"},
        {ca.substr(0, ca.size() - 30), "Invalid trusted CA certificate"},
        {"-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n",
         "Invalid trusted CA certificate"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "Invalid trusted CA certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pem.substr(0, 60));
        if (c.sentence.empty())
            EXPECT_NO_THROW(read_trusted_cas(c.pem));
        else
            EXPECT_EQ(sentence_of([&] { read_trusted_cas(c.pem); }), c.sentence);
    }
    EXPECT_EQ(read_trusted_cas(""), "");
}

TEST(transport_trust, AcceptedCertificatesKeepTheirOrder) {
    const std::string sixteen = certificate("ca16.pem");
    const std::string read = read_trusted_cas(sixteen);
    // Re-encoding a well-formed PEM bundle gives the same certificates in the same order.
    EXPECT_EQ(read, sixteen);
}

TEST(transport_trust, BuiltInRootsAreTheMozillaSetOnly) {
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(TOLVANE_ROOTS_DIR))
        if (entry.path().extension() == ".crt")
            ++files;
    // Guards the comparison below: with a wrong or empty directory, zero files would match an
    // empty root list.
    ASSERT_GT(files, 100u);
    EXPECT_EQ(builtin_roots().size(), files);
    std::string all;
    for (auto root : builtin_roots())
        all.append(root);
    // Every built-in root is a usable authority; the count rule only applies to the user's list.
    std::size_t begins = 0;
    // Goes on from at + 1 so that the same marker is not found again. A root that held two
    // certificates would push this count above the number of files.
    for (auto at = all.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = all.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++begins;
    EXPECT_EQ(begins, files);
    // The bundle begins with the first built-in root and ends with the user's certificate, so a
    // user's CA extends the built-in set and does not replace it.
    const std::string bundle = trust_bundle(read_trusted_cas(certificate("ca.pem")));
    EXPECT_TRUE(bundle.ends_with(certificate("ca.pem")));
    EXPECT_TRUE(bundle.starts_with(std::string(builtin_roots().front())));
}
