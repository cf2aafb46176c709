/*
 * Turns SFTP status replies into ClientError values and answers questions about a caught
 * exception. The questions about transport failure and timeout share one walk through the chain of
 * nested causes, while the cancellation check looks at the outermost exception alone. Each helper
 * rethrows the stored exception just to catch it again by type, so nothing escapes to the caller.
 */
#include "tolvane/connection_core/sftp/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tolvane::connection_core::sftp {

ClientError ClientError::from_status(const Status& status) {
    auto code = static_cast<std::uint32_t>(status.code);
    // Also when the server's message repeats the code's text: the page says such a sentence once.
    return {Kind::status, status_code_text(code) + ": " + status.message, code};
}

// A status such as "No such file" yields false, since the server did answer. Any kind without a
// case of its own, including one added later, counts as a transport failure.
bool ClientError::is_transport_failure() const noexcept {
    switch (kind_) {
    case Kind::status:
        return code_ == static_cast<std::uint32_t>(StatusCode::bad_message) ||
               code_ == static_cast<std::uint32_t>(StatusCode::no_connection) ||
               code_ == static_cast<std::uint32_t>(StatusCode::connection_lost);
    case Kind::limit:
        return false;
    default:
        return true;
    }
}

namespace {

// Whether `error` or a cause nested in it is a ClientError for which `pick` holds.
template <class Pick> bool holds_client_error(const std::exception_ptr& error, Pick pick) noexcept {
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const ClientError& e) {
            // A ClientError that does not match does not end the search: its own cause is examined
            // next.
            if (pick(e))
                return true;
            if (auto* nested = dynamic_cast<const std::nested_exception*>(&e))
                current = nested->nested_ptr();
            else
                current = nullptr;
        } catch (const std::nested_exception& e) {
            // This handler must stay after the one for ClientError, or a ClientError that carries
            // a cause would be unwrapped without being tested.
            current = e.nested_ptr();
        } catch (...) {
            current = nullptr;
        }
    }
    return false;
}

} // namespace

bool holds_transport_failure(const std::exception_ptr& error) noexcept {
    return holds_client_error(error, [](const ClientError& e) { return e.is_transport_failure(); });
}

bool holds_timeout(const std::exception_ptr& error) noexcept {
    return holds_client_error(error,
                              [](const ClientError& e) { return e.kind() == ClientError::Kind::timeout; });
}

// A null pointer yields false, and so does an aborted operation wrapped as the cause of another
// exception.
bool is_cancellation(const std::exception_ptr& error) noexcept {
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

} // namespace tolvane::connection_core::sftp
