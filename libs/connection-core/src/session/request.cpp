/*
 * Validates a connection request before anything touches the network: address first, then port and
 * user name, then the terminal size. The first failed check throws, so later ones see only
 * requests that passed the earlier ones.
 */
#include "tolvane/connection_core/session/request.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/connection_core/session/terminal.hpp"

namespace tolvane::connection_core::session {

namespace {

bool valid_address(std::string_view address) {
    if (address.empty() || address.size() > 253)
        return false;
    // The loop has no step of its own: next_scalar moves pos past each character, and an empty
    // result (bytes that do not decode) rejects the address.
    std::size_t pos = 0;
    while (pos < address.size()) {
        auto c = text::next_scalar(address, pos);
        if (!c || text::is_control(*c) || text::is_format(*c) || text::is_white_space(*c))
            return false;
    }
    return true;
}

bool valid_username(std::string_view username) {
    if (username.empty() || username.size() > 128 || !text::is_valid_utf8(username))
        return false;
    // An invisible character would make the login shown differ from the one sent.
    return !text::has_control(username) && !text::has_format(username);
}

} // namespace

void check_request(const Request& request) {
    if (!valid_address(request.address))
        throw Error("Invalid SSH address");
    if (request.port == 0 || !valid_username(request.username))
        throw Error("Invalid SSH login");
    dimensions(request.columns, request.rows);
}

} // namespace tolvane::connection_core::session
