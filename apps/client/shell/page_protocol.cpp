/*
 * Translates between the page's text messages and the shell's types, and decides which shell
 * commands the page may use. An incoming message goes through parse_page_call, its command name
 * through lookup_shell_command, and the outcome back through one of the reply builders. Ordinary
 * replies are a JSON object with a single key, "ok", "bytes" or "err"; terminal events use a
 * two-part text instead. The functions keep no state between calls, and the catalogue they consult
 * is constant.
 */
#include "page_protocol.hpp"

#include "tolvane/common/base64.hpp"
#include "tolvane/common/format.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace tolvane::shell {

PageCall parse_page_call(std::string_view text) {
    // Checked before any parsing, so an oversized message costs no JSON work; the limit counts the
    // two-character prefix too.
    if (text.size() > kMaxPageMessageBytes)
        throw Error("Command message exceeds 24 MiB");
    // A message is an activation flag, one space and a JSON object, as in `1
    // {"cmd":"shell:event_listen"}`. The size test comes first because the others index the first
    // two characters.
    if (text.size() < 2 || (text[0] != '0' && text[0] != '1') || text[1] != ' ')
        throw Error("Malformed command message");
    const bool user_activation = text[0] == '1';
    text.remove_prefix(2);
    json::Value message;
    try {
        // The page's own JSON.stringify wrote it, so a repeated key cannot occur; keep the last if it did.
        message = json::parse(text, {.duplicates = json::Duplicates::LastWins});
    } catch (const Error& e) {
        throw Error("Malformed command message", e);
    }
    if (!message.is_object())
        throw Error("Malformed command message");
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string())
        throw Error("Malformed command message");
    // Arguments start as an empty object, so a call with "args" absent or null still gives
    // handlers an object to look into.
    PageCall call{cmd->get_ref<const std::string&>(), json::Value::object(), user_activation};
    auto args = message.find("args");
    if (args == message.end() || args->is_null())
        return call;
    if (!args->is_object())
        throw Error(format("invalid args for command `{}`: expected an object of arguments", call.command));
    call.args = std::move(*args);
    return call;
}

std::string reply_value(const json::Value& value) {
    std::string out;
    json::Writer(out).begin_object().key("ok").value(value).end_object();
    return out;
}

std::string reply_json_text(std::string_view compact_json) {
    std::string out;
    // The text is spliced in as it stands, so the caller must pass exactly one complete JSON value
    // or the whole envelope becomes unreadable.
    json::Writer(out).begin_object().key("ok").raw(compact_json).end_object();
    return out;
}

std::string reply_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    json::Writer(out).begin_object().key("bytes").string(base64::encode(bytes)).end_object();
    return out;
}

// Builds a JSON array describing the events, a newline, then one base64 block with the output of
// all events joined. Two outputs of 3 and 2 bytes give entries with lengths 3 and 2 and a single
// block of 8 characters, which the receiver decodes once and cuts up by those lengths. JSON
// strings cannot hold a raw line break, so the newline can serve as the separator.
std::string reply_terminal_events(std::span<const connection_core::session::Event> events) {
    using Kind = connection_core::session::Event::Kind;
    std::size_t output_size = 0;
    for (const auto& event : events)
        output_size += event.bytes.size();
    std::string out;
    // The first term is the exact base64 size: 5 bytes give (5 + 2) / 3 * 4 = 8. The 64 per event
    // is only an estimate for its JSON entry; a long failure message just makes the string grow.
    out.reserve((output_size + 2) / 3 * 4 + 64 * events.size() + 8);
    json::Writer w(out);
    w.begin_array();
    for (const auto& event : events) {
        w.begin_object().key("kind");
        switch (event.kind) {
        case Kind::output:
            // The length counts raw bytes, before base64, because the receiver slices the decoded
            // block.
            w.string("output").key("length").unsigned_int(event.bytes.size());
            w.key("sequence").unsigned_int(event.sequence);
            break;
        case Kind::closed:
            w.string("closed").key("exitStatus").optional_unsigned(event.exit_status);
            break;
        case Kind::failure:
            w.string("failure").key("message").string(event.message);
            break;
        }
        w.end_object();
    }
    w.end_array();
    out.push_back('\n');
    std::vector<std::uint8_t> output;
    output.reserve(output_size);
    // Must follow the same order as the array above, since the entries state lengths but no
    // offsets. Only output entries state one, so events of other kinds are expected to carry no
    // bytes.
    for (const auto& event : events)
        output.insert(output.end(), event.bytes.begin(), event.bytes.end());
    base64::append(out, output);
    return out;
}

std::string reply_error(std::string_view sentence) {
    std::string out;
    json::Writer(out).begin_object().key("err").string(sentence).end_object();
    return out;
}

namespace {

struct CatalogueEntry {
    std::string_view name;
    std::optional<ShellCommand> granted; // none: in the catalogue, never granted to the page
};

// The shell's own facilities by name. The page holds grants for five of them; the others exist for the
// core's own use (dialogs, links, updates) or not at all, and are refused.
constexpr std::array kCatalogue{
    CatalogueEntry{"clipboard_read_text", ShellCommand::ClipboardReadText},
    CatalogueEntry{"clipboard_write_text", ShellCommand::ClipboardWriteText},
    CatalogueEntry{"event_listen", ShellCommand::EventListen},
    CatalogueEntry{"event_unlisten", ShellCommand::EventUnlisten},
    CatalogueEntry{"window_destroy", ShellCommand::WindowDestroy},
#ifdef TOLVANE_TEST_AUTOMATION
    CatalogueEntry{"test_raw_bytes", ShellCommand::TestRawBytes},
    CatalogueEntry{"test_emit", ShellCommand::TestEmit},
    CatalogueEntry{"test_calls", ShellCommand::TestCalls},
    CatalogueEntry{"test_window_close", ShellCommand::TestWindowClose},
#endif
    CatalogueEntry{"clipboard_write_image", std::nullopt},
    CatalogueEntry{"clipboard_read_image", std::nullopt},
    CatalogueEntry{"clipboard_write_html", std::nullopt},
    CatalogueEntry{"clipboard_clear", std::nullopt},
    CatalogueEntry{"window_close", std::nullopt},
    CatalogueEntry{"window_hide", std::nullopt},
    CatalogueEntry{"window_show", std::nullopt},
    CatalogueEntry{"window_set_title", std::nullopt},
    CatalogueEntry{"window_set_size", std::nullopt},
    CatalogueEntry{"window_minimize", std::nullopt},
    CatalogueEntry{"window_maximize", std::nullopt},
    CatalogueEntry{"window_set_fullscreen", std::nullopt},
    CatalogueEntry{"webview_navigate", std::nullopt},
    CatalogueEntry{"webview_reload", std::nullopt},
    CatalogueEntry{"event_emit", std::nullopt},
    CatalogueEntry{"app_quit", std::nullopt},
    CatalogueEntry{"app_restart", std::nullopt},
    CatalogueEntry{"dialog_open", std::nullopt},
    CatalogueEntry{"dialog_save", std::nullopt},
    CatalogueEntry{"dialog_message", std::nullopt},
    CatalogueEntry{"opener_open_url", std::nullopt},
    CatalogueEntry{"opener_open_path", std::nullopt},
    CatalogueEntry{"updater_check", std::nullopt},
    CatalogueEntry{"updater_install", std::nullopt},
    CatalogueEntry{"path_resolve", std::nullopt},
    CatalogueEntry{"resources_read", std::nullopt},
};

} // namespace

// Sorts a name into four outcomes: no shell prefix gives the default result, an unlisted name
// NotFound, a listed one without a grant Refused, and the rest Allowed. For example,
// "shell:window_close" is Refused and "shell:nope" is NotFound, whatever the origin flag says.
ShellLookup lookup_shell_command(std::string_view name, bool main_window_on_app_origin) {
    if (!name.starts_with(kShellPrefix))
        return {};
    std::string_view bare = name.substr(kShellPrefix.size());
    for (const auto& entry : kCatalogue) {
        if (entry.name != bare)
            continue;
        if (!entry.granted || !main_window_on_app_origin)
            return {ShellLookup::Kind::Refused, std::nullopt};
        // granted holds a value here, so a caller may dereference the command whenever the kind is
        // Allowed.
        return {ShellLookup::Kind::Allowed, entry.granted};
    }
    return {ShellLookup::Kind::NotFound, std::nullopt};
}

std::string not_found_sentence(std::string_view name) {
    return format("Command {} not found", name);
}

std::string not_allowed_sentence(std::string_view name) {
    return format("Command {} not allowed by ACL", name);
}

bool uri_has_origin(std::string_view uri, std::string_view origin) {
    // Every string starts with an empty one, so without the first test an unset origin would match
    // a URI such as "/page".
    if (origin.empty() || !uri.starts_with(origin))
        return false;
    std::string_view rest = uri.substr(origin.size());
    // "scheme://host" must not match "scheme://host.evil" or "scheme://host:1"; a path, query or
    // fragment, or nothing, must follow.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

} // namespace tolvane::shell
