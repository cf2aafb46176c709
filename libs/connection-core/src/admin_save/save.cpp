/*
 * Saves a remote text file through sudo over one exec channel and returns the revision the script
 * reports. save_text_as_administrator checks the request, takes the files gate, opens the channel
 * and runs the exchange; the last two steps each race against session cancellation and a timer.
 * The data callback and the exchange share one Exchange, which is read only after the channel was
 * closed on the client's strand. Its payload_sent flag decides whether an error warns that the
 * remote file may already have changed.
 */
#include "exec/streams.hpp"
#include "files/text_rules.hpp"
#include "session/access.hpp"
#include "session/awaiting.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/connection_core/admin_save/admin_save.hpp"
#include "tolvane/connection_core/files/remote_files.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tolvane::connection_core::admin_save {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using session::SessionAccess;
using session::detail::capture;

namespace {

constexpr const char* kAuthenticationFailed =
    "Sudo authentication failed; check your password and review the save again";
constexpr const char* kNeedsPassword = "Sudo needs a password; enter it in Save as administrator";
constexpr const char* kEditsKept = "; your local edits are kept";
constexpr const char* kMayBeUncertain =
    ". Save outcome may be uncertain; compare with server before retrying";

bool any_hex(std::string_view s, std::size_t length) {
    return s.size() == length && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// True when the path is absolute and no component is empty, "." or "..". "/etc/hosts" passes;
// "/a//b", "/a/" and "/" do not, the last two because the part after the final slash is empty.
bool canonical(std::string_view path) {
    if (!path.starts_with('/'))
        return false;
    std::size_t begin = 1;
    for (;;) {
        auto end = path.find('/', begin);
        auto part = path.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        begin = end + 1;
    }
}

// What the exchange has seen and done. Written on the client's strand only (by the data callback and
// the exchange); read by the caller after the channel was closed there.
struct Exchange {
    explicit Exchange(std::string marker)
        : protocol(std::move(marker)) {}
    Protocol protocol;
    std::optional<std::string> append_error;
    std::optional<std::uint32_t> exit_status;
    bool password_sent = false;
    bool payload_sent = false;
    std::unique_ptr<exec::detail::StreamChannel> channel;

    // Called from inside a libssh C callback, which an exception must not cross. The error is
    // therefore kept as text for run_exchange to throw on its next pass, and bytes that arrive
    // after it are dropped.
    void take(bool is_stderr, std::span<const unsigned char> bytes) {
        if (append_error)
            return;
        try {
            protocol.append(is_stderr ? Stream::error : Stream::output, bytes);
        } catch (const Error& e) {
            append_error = e.what();
        }
    }
};

asio::awaitable<std::shared_ptr<session::Client>> open_channel(std::shared_ptr<session::Session> session,
                                                               std::shared_ptr<Exchange> x) {
    // The lock lasts as long as `handle`, so it is given up when this coroutine ends; the returned
    // shared pointer keeps the client alive from then on.
    auto handle = co_await SessionAccess(*session).client_handle().lock();
    auto client = *handle;
    if (!client)
        throw Error("Session is closed");
    // Client and exchange are parameters, not captures: a coroutine copies its parameters into its
    // frame, while captures would stay in the lambda object.
    auto opening = [](std::shared_ptr<session::Client> client,
                      std::shared_ptr<Exchange> x) -> asio::awaitable<void> {
        auto* into = x.get(); // the channel, and with it this sink, belongs to `x`
        x->channel = co_await exec::detail::StreamChannel::open(
            client, [into](bool is_stderr, auto bytes) { into->take(is_stderr, bytes); });
    };
    try {
        co_await client->run(opening(client, x));
    } catch (const Error& e) {
        throw Error("Could not open administrator save channel", e);
    }
    co_return client;
}

asio::awaitable<void> send_password(exec::detail::StreamChannel& channel, const SecretString& password) {
    // The line feed ends the password for sudo -S. The copy is a SecretBytes, because write sends
    // from the caller's buffer.
    SecretBytes line(password.begin(), password.end());
    line.push_back('\n');
    co_await channel.write(line);
}

// On the client's strand: the command, the password when sudo asks for it, the payload once the script
// (already running as root) is ready, then everything until the channel ends.
asio::awaitable<void> run_exchange(std::shared_ptr<Exchange> x, std::string command_line,
                                   const std::optional<SecretString>* password, const SecretString* payload) {
    auto& channel = *x->channel;
    bool granted = false;
    try {
        granted = co_await channel.request_exec(command_line);
    } catch (const Error&) {
        throw Error(channel.client().last_error());
    }
    if (!granted)
        throw Error("Server refused administrator save");
    // Each pass handles what has already arrived before it waits. After a send, `continue` looks
    // at the state again, since a prompt, the ready line or the end may have come in during the
    // write, and waiting for further progress first could miss it.
    for (;;) {
        if (x->append_error)
            throw Error(*x->append_error);
        if (auto status = channel.channel().exit_status())
            x->exit_status = status;
        // Before the password is sent one prompt is enough to act on; afterwards that first prompt
        // is discounted, so a count of 2 means sudo asked again and did not accept the password. A
        // prompt after the payload is treated the same way.
        if (x->protocol.prompt_count() > (x->password_sent ? 1u : 0u)) {
            if (x->password_sent || x->payload_sent)
                throw Error(kAuthenticationFailed);
            if (!*password)
                throw Error(kNeedsPassword);
            co_await send_password(channel, **password);
            x->password_sent = true;
            continue;
        }
        if (!x->payload_sent && x->protocol.ready()) {
            // Set before the write, so a payload that was only partly sent when the write failed
            // or was cut off still counts as sent and the caller warns about an uncertain outcome.
            x->payload_sent = true;
            co_await channel.write(
                {reinterpret_cast<const unsigned char*>(payload->data()), payload->size()});
            channel.send_eof();
            continue;
        }
        if (channel.ended())
            break;
        co_await channel.client().wait_progress();
    }
    // The exit status may arrive with the last messages, after the check at the top of the loop.
    if (auto status = channel.channel().exit_status())
        x->exit_status = status;
}

// Must run on the client's strand, where the channel has to be destroyed. It saves an exit status
// not yet recorded before the channel is freed, and does nothing when no channel was opened.
asio::awaitable<void> close_on_strand(std::shared_ptr<Exchange> x) {
    if (x->channel) {
        if (auto status = x->channel->channel().exit_status(); status && !x->exit_status)
            x->exit_status = status;
        x->channel->close();
        x->channel.reset();
    }
    co_return;
}

// The JSON is written straight into a SecretString, so the file's text does not pass through an
// ordinary string here. The line feed ends the one-line message.
SecretString payload_line(const SaveRequest& r) {
    SecretString out;
    json::BasicWriter<SecretString> w(out);
    w.begin_object()
        .key("path")
        .string(r.path)
        .key("text")
        .string(r.text)
        .key("revision")
        .string(r.revision)
        .end_object();
    out.push_back('\n');
    return out;
}

} // namespace

// Returns a revision only when the answer says ok, the payload was sent, the exit status is 0 and
// the revision is 64 hex digits. A missing exit status does not equal 0, so an ok answer without
// one is thrown as not confirmed, just like one with status 1.
std::string outcome(const Protocol& protocol, bool payload_sent, std::optional<std::uint32_t> exit_status) {
    Response response;
    // The handler recognises an unreadable answer by its exact text, so the literal there has to
    // stay equal to kInvalidResponse in protocol.cpp.
    try {
        response = protocol.response();
    } catch (const Error& e) {
        // The script may have replaced the file already; an answer we cannot read must not look like a
        // plain refusal.
        if (payload_sent && std::string_view(e.what()) == "Invalid administrator save response")
            throw Error(std::string(e.what()) + kMayBeUncertain);
        throw;
    }
    if (response.ok && !payload_sent)
        throw Error("Administrator save did not accept the reviewed file payload");
    if (response.ok && exit_status == 0u) {
        if (!response.revision)
            throw Error("Save outcome is uncertain: no saved revision; compare with server");
        if (!any_hex(*response.revision, 64))
            throw Error("Save outcome is uncertain: invalid saved revision; compare with server");
        return *response.revision;
    }
    throw Error(
        response.error.value_or("Administrator save was not confirmed; compare with server before retrying"));
}

// Returns a function that locks the session's SFTP files and hands back the lock as an opaque
// pointer; dropping the pointer unlocks. In Locked the guard is declared after `files`, so it is
// destroyed first, while the object whose gate it holds still exists.
FilesGate sftp_gate(std::shared_ptr<session::Session> session) {
    return [session]() -> asio::awaitable<std::shared_ptr<void>> {
        struct Locked {
            std::shared_ptr<files::RemoteFiles> files;
            async::OwnedGuard guard;
        };
        auto files = co_await files::session_files(session);
        auto guard = co_await files->gate().lock();
        co_return std::make_shared<Locked>(Locked{std::move(files), std::move(guard)});
    };
}

void check_request(const SaveRequest& r) {
    files::check_path(r.path);
    files::validate_text(r.text);
    if (!canonical(r.path))
        throw Error("Administrator save needs the editor's canonical absolute path");
    if (!any_hex(r.revision, 64))
        throw Error("Invalid file revision");
    // The explicit length 3 keeps the NUL in the search set. A line break has to be refused
    // because the password is sent as one line, and sudo would take only the part before the
    // break.
    if (r.password && (r.password->size() > kMaxPasswordBytes ||
                       r.password->find_first_of(std::string_view("\r\n\0", 3)) != SecretString::npos))
        throw Error("Sudo password cannot contain line breaks or NUL");
}

asio::awaitable<std::string> save_text_as_administrator(std::shared_ptr<session::Session> session,
                                                        SaveRequest request, FilesGate gate,
                                                        SaveBounds bounds) {
    check_request(request);
    if (session->is_closed())
        throw Error("Session is closed");
    if (!gate)
        gate = sftp_gate(session);
    // Held until this coroutine ends, so the gate stays locked through the whole save.
    auto held_files = co_await gate();
    auto marker = new_marker();
    auto payload = payload_line(request);
    const auto& token = session->token();
    auto executor = co_await asio::this_coro::executor;
    auto x = std::make_shared<Exchange>(marker);

    asio::steady_timer channel_timer(executor, bounds.channel);
    // Index 0 is cancellation, 1 the opened channel, 2 the timer. The `||` operator waits for an
    // operand that succeeds, so capture turns an error into an ordinary result; without it a
    // failed open would go unnoticed until the timer fired.
    auto opened = co_await (token.cancelled() || capture(open_channel(session, x)) ||
                            channel_timer.async_wait(asio::use_awaitable));
    if (opened.index() != 1 || token.is_cancelled()) {
        // The channel may have opened just as the session was cancelled; it is then closed on its
        // strand before the error is thrown.
        if (opened.index() == 1 && !std::get<1>(opened).error)
            co_await (*std::get<1>(opened).value)->run(close_on_strand(x));
        throw Error(opened.index() == 2 ? "Administrator save channel timed out"
                                        : "Session was closed before administrator save");
    }
    auto client = std::get<1>(opened).get();

    std::optional<std::string> failure;
    asio::steady_timer exchange_timer(executor, bounds.exchange);
    // The exchange gets pointers to the password and the payload in this frame, so both must stay
    // untouched until the race is over.
    auto ran = co_await (token.cancelled() ||
                         capture(client->run(run_exchange(x, command(marker, request.password.has_value()),
                                                          &request.password, &payload))) ||
                         exchange_timer.async_wait(asio::use_awaitable));
    // An exchange that finished while the token was being cancelled counts as a disconnect as
    // well.
    if (ran.index() == 0 || (ran.index() == 1 && token.is_cancelled()))
        failure = "Save outcome is uncertain after disconnect; compare with server before retrying";
    else if (ran.index() == 2)
        failure = "Administrator save timed out; compare with server before retrying";
    else if (auto& outcome = std::get<1>(ran); outcome.error) {
        try {
            std::rethrow_exception(outcome.error);
        } catch (const Error& e) {
            failure = e.what();
        } catch (...) {
            failure = "SSH connection failed";
        }
    }
    // Freeing the channel never waits on the server, so this ends at once (well within the close bound).
    co_await client->run(close_on_strand(x));
    // The exchange no longer needs the password once the race is over and the channel is closed.
    request.password.reset();
    // payload_sent may be read here because the close above ran on the strand that writes it. A
    // timeout before the payload ends with "your local edits are kept"; after it, the warning
    // about an uncertain outcome follows.
    if (failure)
        throw Error(*failure + kEditsKept + (x->payload_sent ? kMayBeUncertain : ""));
    co_return outcome(x->protocol, x->payload_sent, x->exit_status);
}

} // namespace tolvane::connection_core::admin_save
