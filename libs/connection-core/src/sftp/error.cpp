#include "tolvane/connection_core/sftp/error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tolvane::connection_core::sftp {

ClientError ClientError::from_status(const Status& status) {
    auto code = static_cast<std::uint32_t>(status.code);
    // Servers often repeat the code's own text as the message ("No such file"): said once.
    auto text = status_code_text(code);
    if (!status.message.empty() && status.message != text)
        text += ": " + status.message;
    return {Kind::status, std::move(text), code};
}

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

bool holds_transport_failure(const std::exception_ptr& error) noexcept {
    std::exception_ptr current = error;
    while (current) {
        try {
            std::rethrow_exception(current);
        } catch (const ClientError& e) {
            if (e.is_transport_failure())
                return true;
            if (auto* nested = dynamic_cast<const std::nested_exception*>(&e))
                current = nested->nested_ptr();
            else
                current = nullptr;
        } catch (const std::nested_exception& e) {
            current = e.nested_ptr();
        } catch (...) {
            current = nullptr;
        }
    }
    return false;
}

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
