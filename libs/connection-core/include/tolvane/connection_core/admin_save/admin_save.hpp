#pragma once

#include "tolvane/common/secret.hpp"
#include "tolvane/connection_core/session/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::connection_core::admin_save {

// The Python program that saves on the server (compiled in from save_script.py).
extern const std::string_view kSaveScript;

inline constexpr std::size_t kMaxStreamBytes = 32768;
inline constexpr std::size_t kMaxPasswordBytes = 4096;

// 16 fresh random bytes as 32 lowercase hexadecimal digits; "Could not create a private save channel".
std::string new_marker();

// The exact command line: sudo (-S with a password, -n without) with this save's prompt, running the
// interpreter isolated from the environment on the script, with the marker as its only argument.
std::string command(std::string_view marker, bool password_given);

// The script's answer: {"ok", "revision"?, "error"?} (other keys ignored) or the three values as an array.
struct Response {
    bool ok = false;
    std::optional<std::string> revision;
    std::optional<std::string> error;
};
// "Invalid administrator save response" for anything else; white space may follow.
Response parse_response(std::string_view json_text);

enum class Stream { output, error };

// One exchange's view of what the save channel returned. Only lines carrying this save's marker count:
// the ready line on standard output, the password prompt at the start of a standard-error line, and the
// result line on standard output.
class Protocol {
public:
    explicit Protocol(std::string marker);

    // "Administrator save returned too much output; compare with server before retrying" when a stream
    // would pass 32768 bytes (the buffer stays as it was).
    void append(Stream stream, std::span<const unsigned char> bytes);
    // Standard output holds the ready line as a whole line.
    bool ready() const;
    // How many standard-error lines have begun with the password prompt.
    unsigned prompt_count() const noexcept { return prompts_; }
    // The first standard-output line beginning with the result prefix, read as a Response.
    Response response() const;

    const std::string& ready_line() const noexcept { return ready_line_; }
    const std::string& password_prompt() const noexcept { return prompt_; }
    const std::string& result_prefix() const noexcept { return result_prefix_; }

private:
    std::string ready_line_, prompt_, result_prefix_;
    std::string out_, err_;
    std::size_t line_start_ = 0;
    unsigned prompts_ = 0;
};

// What an exchange that ran to its end means: the new revision, or the sentence of the failure. A success
// counts only when the payload was sent and the script exited with 0; an answer that cannot be read after
// the payload went out says the outcome may be uncertain.
std::string outcome(const Protocol& protocol, bool payload_sent, std::optional<std::uint32_t> exit_status);

struct SaveRequest {
    std::string path;     // the canonical absolute path the editor read
    std::string text;     // the reviewed new text
    std::string revision; // the text revision the editor read
    std::optional<SecretString> password;
};

// The checks made before anything is sent, in order: remote path, text rules, canonical path, revision,
// password ("Sudo password cannot contain line breaks or NUL").
void check_request(const SaveRequest& request);

// Held for the whole save so that no SFTP file operation of the session runs meanwhile; whatever the
// returned handle owns is released when the save ends.
using FilesGate = std::function<boost::asio::awaitable<std::shared_ptr<void>>()>;

// The session's SFTP access (opened when needed; its errors end the save) with its gate held.
FilesGate sftp_gate(std::shared_ptr<session::Session> session);

struct SaveBounds {
    std::chrono::milliseconds channel{10'000};
    std::chrono::milliseconds exchange{45'000};
    std::chrono::milliseconds close{1'000};
};

// Saves `request.text` over `request.path` as root through sudo and returns the new revision. The password
// and the request buffer are wiped on every path. Errors are single sentences meant for the user. Without
// a `gate` the session's SFTP gate is held (`sftp_gate`).
boost::asio::awaitable<std::string> save_text_as_administrator(std::shared_ptr<session::Session> session,
                                                               SaveRequest request, FilesGate gate = {},
                                                               SaveBounds bounds = {});

} // namespace tolvane::connection_core::admin_save
