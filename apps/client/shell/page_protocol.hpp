#pragma once

#include "tolvane/common/json.hpp"
#include "tolvane/connection_core/session/terminal.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What travels between the page's bridge script and the shell, free of any toolkit. The page posts one
// message per call: "1 " or "0 " (whether the page had the user's activation then), then the JSON text
// {"cmd": NAME, "args": {...}}; the shell answers one text: {"ok": VALUE}, {"bytes":
// BASE64} (raw bytes, turned into a Uint8Array by the bridge script), {"err": SENTENCE}, or for terminal
// output the compact form of reply_terminal_events. Terminal input comes with its "bytes" as Base64 text,
// which the command's reader takes as it is. Which commands use the terminal forms, the command table says;
// the application's dispatch_page applies them.
namespace tolvane::shell {

struct PageCall {
    std::string command;
    json::Value args; // always an object
    // Whether a click or key press of the user had just activated the page when it called. The channel
    // script reads it from the web view in the application's own script world, out of the page scripts'
    // reach, so no page script can claim it.
    bool user_activation = false;
};

// The largest message taken from the page, checked before it is parsed. The largest the page sends are
// texts of files the user picks: a vault backup or a host list of up to 8 MiB, which JSON escaping at most
// doubles (every character a quote, backslash, tab or line break), so 16 MiB and a few KiB of other
// arguments; a remote file saved from the editor (1 MiB) grows at most sixfold (control characters as
// \u escapes). 24 MiB leaves half as much again for margin.
inline constexpr std::size_t kMaxPageMessageBytes = 24 * 1024 * 1024;

// Reads one posted message. Fails with a sentence the page receives as its rejection.
PageCall parse_page_call(std::string_view text);

std::string reply_value(const json::Value& value);
std::string reply_json_text(std::string_view compact_json); // a value already written as compact JSON
std::string reply_bytes(std::span<const std::uint8_t> bytes);
std::string reply_error(std::string_view sentence);
// The reply of a command with the terminal output form, written straight from the events: one line with
// the events as a JSON array (the command's JSON form except that an output event carries the "length" of
// its bytes instead of the bytes), a line feed, then the bytes of all output events, in order, as one Base64
// text. The page parses only the short first line as JSON and decodes the rest natively into the one buffer
// it writes to the terminal; Base64 is a third of the size of lists of numbers. (A typed array or
// ArrayBuffer does not survive the script-message reply: WebKitGTK hands the page a plain object instead.)
// Every other reply begins with "{".
std::string reply_terminal_events(std::span<const connection_core::session::Event> events);

// The shell's own commands the page can name, all under the prefix "shell:". Only five are granted to
// the main window on the app's own origin; every other one of the catalogue is refused.
enum class ShellCommand {
    ClipboardReadText,
    ClipboardWriteText,
    EventListen,
    EventUnlisten,
    WindowDestroy,
#ifdef TOLVANE_TEST_AUTOMATION
    TestRawBytes,    // test builds only: a raw-bytes reply through the real reply path
    TestEmit,        // test builds only: the shell emits the named event
    TestCalls,       // test builds only: the application commands the page has sent so far, in order
    TestWindowClose, // test builds only: the main window is asked to close, as its close button does
#endif
};

inline constexpr std::string_view kShellPrefix = "shell:";

struct ShellLookup {
    enum class Kind { NotShell, Allowed, Refused, NotFound } kind = Kind::NotShell;
    std::optional<ShellCommand> command;
};

// `main_window_on_app_origin`: the call comes from the window labelled "main" while it shows the app's own
// origin (the grants' window pattern and local-origin rule).
ShellLookup lookup_shell_command(std::string_view name, bool main_window_on_app_origin);

std::string not_found_sentence(std::string_view name);   // "Command NAME not found"
std::string not_allowed_sentence(std::string_view name); // "Command NAME not allowed by ACL"

// Whether `uri` is a document of `origin` ("scheme://host", no trailing slash).
bool uri_has_origin(std::string_view uri, std::string_view origin);

} // namespace tolvane::shell
