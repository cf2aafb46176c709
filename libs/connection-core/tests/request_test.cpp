/*
 * Checks which connection requests check_request accepts and which message it throws for the rest.
 * Each table row edits a fresh copy of one acceptable request, and the result is reduced to a
 * string, so that accepted and refused requests are compared in the same way. Rows that break two
 * fields at once fix the order of the checks: address first, then login, then terminal size.
 */
#include "tolvane/common/error.hpp"
#include "tolvane/connection_core/session/request.hpp"

#include <gtest/gtest.h>

using namespace tolvane::connection_core::session;

namespace {

// A request that passes becomes "ok", and a tolvane::Error becomes its message. An exception of
// another type leaves this function, so it can't be mistaken for an expected refusal.
std::string outcome(const Request& r) {
    try {
        check_request(r);
        return "ok";
    } catch (const tolvane::Error& e) {
        return e.what();
    }
}

// The "plain" row confirms that this request passes unedited, so a failure in another row comes
// from that row's edit.
Request valid() {
    return Request{"example.org", "alice", 22, 80, 24};
}

} // namespace

TEST(RequestTest, ValidationTable) {
    struct Case {
        const char* name;
        void (*edit)(Request&);
        const char* expected;
    };
    // Limits are tried on both sides: 253 and 254 bytes for the address, 128 and 129 for the
    // username, 0 and 1 columns, 1000 and 1001 rows. A space is refused in an address but allowed
    // in a username. Direction controls and zero-width characters are refused in either field,
    // while visible letters outside ASCII pass.
    const Case cases[] = {
        {"plain", [](Request&) {}, "ok"},
        {"address of 253 bytes", [](Request& r) { r.address = std::string(253, 'a'); }, "ok"},
        {"address of 254 bytes", [](Request& r) { r.address = std::string(254, 'a'); },
         "Invalid SSH address"},
        {"empty address", [](Request& r) { r.address.clear(); }, "Invalid SSH address"},
        {"address with a space", [](Request& r) { r.address = "exa mple.org"; }, "Invalid SSH address"},
        {"address with a no-break space", [](Request& r) { r.address = "exa\u00a0mple"; },
         "Invalid SSH address"},
        {"address with a line separator", [](Request& r) { r.address = "a\u2028b"; }, "Invalid SSH address"},
        {"address with a C1 control", [](Request& r) { r.address = "a\u0085b"; }, "Invalid SSH address"},
        {"address with DEL", [](Request& r) { r.address = "a\x7f"; }, "Invalid SSH address"},
        {"address with invalid UTF-8", [](Request& r) { r.address = "a\xff"; }, "Invalid SSH address"},
        {"address with a right-to-left override", [](Request& r) { r.address = "example.org\u202e"; },
         "Invalid SSH address"},
        {"address with a zero-width space", [](Request& r) { r.address = "exam\u200bple.org"; },
         "Invalid SSH address"},
        {"address with a right-to-left mark", [](Request& r) { r.address = "example.org\u200f"; },
         "Invalid SSH address"},
        {"IPv6 literal", [](Request& r) { r.address = "::1"; }, "ok"},
        {"internationalised address", [](Request& r) { r.address = "b\u00fccher.example"; }, "ok"},
        {"username of 128 bytes", [](Request& r) { r.username = std::string(128, 'u'); }, "ok"},
        {"username with a space", [](Request& r) { r.username = "Alice Smith"; }, "ok"},
        {"username of 129 bytes", [](Request& r) { r.username = std::string(129, 'u'); },
         "Invalid SSH login"},
        {"empty username", [](Request& r) { r.username.clear(); }, "Invalid SSH login"},
        {"username with a tab", [](Request& r) { r.username = "al\tice"; }, "Invalid SSH login"},
        {"username with a first-strong isolate", [](Request& r) { r.username = "\u2068root"; },
         "Invalid SSH login"},
        {"username with a zero-width joiner", [](Request& r) { r.username = "ro\u200dot"; },
         "Invalid SSH login"},
        {"username in Hebrew", [](Request& r) { r.username = "\u05d0\u05d1"; }, "ok"},
        {"port 0", [](Request& r) { r.port = 0; }, "Invalid SSH login"},
        {"port 65535", [](Request& r) { r.port = 65535; }, "ok"},
        {"bad address wins over bad login", [](Request& r) { r.address.clear(), r.port = 0; },
         "Invalid SSH address"},
        {"1000 by 1000", [](Request& r) { r.columns = 1000, r.rows = 1000; }, "ok"},
        {"1 by 1", [](Request& r) { r.columns = 1, r.rows = 1; }, "ok"},
        {"0 columns", [](Request& r) { r.columns = 0; }, "Invalid terminal size"},
        {"1001 rows", [](Request& r) { r.rows = 1001; }, "Invalid terminal size"},
        {"bad login wins over bad size", [](Request& r) { r.port = 0, r.rows = 0; }, "Invalid SSH login"},
    };
    for (const auto& c : cases) {
        // Edits change the request in place, so each row needs a new one. If it were shared, the
        // address cleared by one row would make later rows report an address error.
        Request r = valid();
        c.edit(r);
        // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
        // failed.
        EXPECT_EQ(outcome(r), c.expected) << c.name;
    }
}
