// The five shell commands the page may call, and the test-only ones of automation builds.
#include "shell.hpp"
#include "tolvane/common/format.hpp"

#include <array>
#include <memory>
#include <string_view>

namespace tolvane::shell {

namespace {

constexpr char kRecoveryUnsaved[] =
    "Editor recovery has not been saved to disk. Unlock the vault, then save or "
    "discard the recovered edits before quitting.";

// A text argument of a shell command, with the wording of the application commands' argument errors.
std::string text_argument(const json::Value& args, std::string_view key, std::string_view command) {
    auto it = args.find(key);
    if (it == args.end())
        throw Error(format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                           command, command, key));
    if (!it->is_string())
        throw Error(format("invalid args `{}` for command `{}`: invalid type: {}, expected a string", key,
                           command, json::describe(*it)));
    return it->get<std::string>();
}

// Which selection a clipboard read takes: the clipboard, unless the page names the primary selection (what
// was last selected, which a middle click pastes on this desktop).
GdkAtom read_selection(const json::Value& args) {
    constexpr std::string_view kCommand = "shell:clipboard_read_text";
    auto it = args.find("selection");
    if (it == args.end())
        return GDK_SELECTION_CLIPBOARD;
    if (!it->is_string())
        throw Error(format("invalid args `selection` for command `{}`: invalid type: {}, expected a string",
                           kCommand, json::describe(*it)));
    const auto& name = it->get_ref<const std::string&>();
    if (name == "clipboard")
        return GDK_SELECTION_CLIPBOARD;
    if (name == "primary")
        return GDK_SELECTION_PRIMARY;
    throw Error(format("invalid args `selection` for command `{}`: {}", kCommand,
                       json::unknown_variant_message(name, {"clipboard", "primary"})));
}

// Clipboard text is read only for a paste into a terminal, which takes at most the page's paste limit: a
// longer text (any program can own a selection, and offer hundreds of megabytes) is refused here with the
// page's own sentence, before a copy of it is made for the page.
constexpr std::size_t kPasteLimitBytes = 60000;
constexpr char kPasteTooLong[] = "Paste is limited to 60 KB. Upload a file for larger content.";

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
    std::string_view read = text != nullptr ? text : "";
    if (read.size() > kPasteLimitBytes)
        (*reply)->error(kPasteTooLong);
    else
        (*reply)->value(json::Value(read));
}

} // namespace

void Shell::run_shell_command(ShellCommand command, const json::Value& args, Reply reply) {
    try {
        switch (command) {
        case ShellCommand::ClipboardReadText: {
            // Read before the reply moves into the callback's hands: a refused argument still answers here.
            GdkAtom selection = read_selection(args);
            gtk_clipboard_request_text(gtk_clipboard_get(selection), on_clipboard_text,
                                       new Reply(std::move(reply)));
            return;
        }
        case ShellCommand::ClipboardWriteText: {
            std::string text = text_argument(args, "text", "shell:clipboard_write_text");
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
            gtk_clipboard_store(clipboard);
            reply->value(nullptr);
            return;
        }
        case ShellCommand::EventListen:
        case ShellCommand::EventUnlisten: {
            std::string event = text_argument(args, "event",
                                              command == ShellCommand::EventListen ? "shell:event_listen"
                                                                                   : "shell:event_unlisten");
            if (event == kWindowCloseRequested)
                page_intercepts_close_ = command == ShellCommand::EventListen;
            if (event == kAppCloseRequested)
                page_answers_exit_ = command == ShellCommand::EventListen;
            reply->value(nullptr);
            return;
        }
        case ShellCommand::WindowDestroy:
            switch (exits_.destroy_requested(true)) {
            case CloseAction::Keep:
                reply->error(kRecoveryUnsaved);
                return;
            case CloseAction::Destroy:
                reply->value(nullptr);
                close_window_now(false);
                return;
            case CloseAction::DestroyAndExit:
                reply->value(nullptr);
                close_window_now(true);
                return;
            }
            return;
#ifdef TOLVANE_TEST_AUTOMATION
        case ShellCommand::TestRawBytes: {
            static constexpr std::array<std::uint8_t, 6> kBytes{0, 1, 2, 127, 128, 255};
            reply->bytes(kBytes);
            return;
        }
        case ShellCommand::TestEmit:
            emit(text_argument(args, "event", "shell:test_emit"));
            reply->value(nullptr);
            return;
        case ShellCommand::TestCalls:
            reply->value(json::Value(calls_));
            return;
        case ShellCommand::TestWindowClose:
            // The toolkit's own close request: a delete event from the next idle, decided in on_delete.
            if (window_ != nullptr)
                gtk_window_close(window_);
            reply->value(nullptr);
            return;
#endif
        }
    } catch (const Error& e) {
        reply->error(e.sentence());
    }
}

} // namespace tolvane::shell
