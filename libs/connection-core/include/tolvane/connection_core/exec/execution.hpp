#pragma once

#include "tolvane/common/async/cancellation.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::connection_core::exec {

inline constexpr std::size_t kMaxCommandBytes = 8192;
inline constexpr std::size_t kKeptPerStream = 262'144;
inline constexpr std::chrono::seconds kMaxTimeout{120};
inline constexpr std::chrono::seconds kMaxOpening{10};
inline constexpr std::chrono::seconds kCloseWait{1};

// What a remote command gave back. "completed" only when the channel closed after an exit status, nothing
// was cut and nothing failed; "unknown" says the program cannot tell whether the command ran to its end.
struct Execution {
    std::string state = "unknown";
    std::string stdout_text; // UTF-8, invalid sequences as U+FFFD
    std::string stderr_text;
    std::optional<std::uint32_t> exit_status;
    bool truncated = false;

    friend bool operator==(const Execution&, const Execution&) = default;
};

// {"state","stdout","stderr","exitStatus","truncated"} in this order, into a json writer of text or of a
// tree.
template <class Out> void write(Out& out, const Execution& e) {
    out.begin_object().key("state").string(e.state).key("stdout").string(e.stdout_text);
    out.key("stderr").string(e.stderr_text).key("exitStatus");
    if (e.exit_status)
        out.unsigned_int(*e.exit_status);
    else
        out.null();
    out.key("truncated").boolean(e.truncated).end_object();
}
std::string to_json(const Execution& execution);
// The object form ("exitStatus" may be missing, unknown keys ignored) or the five values as an array.
Execution execution_from_json(const json::Value& value);

// The checks made before anything is sent: "Invalid command", "Command timeout exceeds limit".
void check_command(std::string_view command);
void check_timeout(std::chrono::nanoseconds timeout);

// Runs `command` unchanged on its own exec channel of `session`, with no input. Errors only before the
// command could start ("Invalid command", "Command timeout exceeds limit", "Session is closed", or the
// SSH client's error when the server refuses the channel); everything after the channel is open ends in
// an Execution. Cancelling `cancel` or the session's token returns promptly with what came so far. The
// session itself is never changed; only this run's channel is closed.
boost::asio::awaitable<Execution> execute(std::shared_ptr<session::Session> session, std::string command,
                                          std::chrono::nanoseconds timeout, async::CancellationToken cancel);

// `bytes` as UTF-8 with every ill-formed sequence replaced by U+FFFD (maximal subparts, one each).
std::string decode_lossy(std::string_view bytes);

} // namespace tolvane::connection_core::exec
