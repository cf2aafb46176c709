#pragma once

#include "page_protocol.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

// The command bridge of the main web view: the user script that defines window.__tolvane, the message
// handler that receives the page's calls and answers them (at once or later, from any thread), and
// events sent to the page.
namespace tolvane::shell {

// One page call's answer. Thread-safe; only the first outcome is sent, later ones are dropped.
class PageReply {
public:
    PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
    ~PageReply();
    PageReply(const PageReply&) = delete;
    PageReply& operator=(const PageReply&) = delete;

    void value(const json::Value& v) { send(reply_value(v)); }
    void json_text(std::string_view compact) { send(reply_json_text(compact)); }
    void terminal_events(std::span<const connection_core::session::Event> events) {
        send(reply_terminal_events(events));
    }
    void bytes(std::span<const std::uint8_t> b) { send(reply_bytes(b)); }
    void error(std::string_view sentence) { send(reply_error(sentence)); }

private:
    void send(std::string envelope);

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> sent_{false};
};

using Reply = std::shared_ptr<PageReply>;

class PageBridge {
public:
    struct Handlers {
        // Whether the main view currently shows the app's own origin: the only page answered.
        std::function<bool()> on_app_origin;
        // An application command (not "shell:..."), already checked for origin.
        std::function<void(PageCall, Reply)> app_command;
        // A granted shell command.
        std::function<void(ShellCommand, const json::Value& args, Reply)> shell_command;
    };

    explicit PageBridge(Handlers handlers);

    // Adds the bridge and channel scripts (top frame only) and the message handler (our own script world
    // only) to the main view's content manager. `page_forms`: the commands with a terminal form, for the
    // bridge script (see CommandTarget::page_forms).
    void install(WebKitUserContentManager* manager, std::string_view page_forms);

    // Sends a payload-free event to the page (main thread only). Failures are ignored.
    void emit(WebKitWebView* view, std::string_view event) const;
    // Tells the page how one of its downloads ended: `outcome` is a JSON object with "name", "path" and
    // "bytes" (the path null when the user cancelled) and "error" (a sentence, or null).
    void download_settled(WebKitWebView* view, std::string_view outcome) const;

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    void handle(JSCValue* value, WebKitScriptMessageReply* reply);

    Handlers handlers_;
};

// The name of the application's own script world, where only the channel script runs.
inline constexpr char kScriptWorld[] = "tolvane";

// The bridge script's source (generated from bridge_script.js): window.__tolvane in the page's world.
extern const char* const kBridgeScript;
// The channel script's source (generated from bridge_channel.js): the relay in our own world.
extern const char* const kChannelScript;

} // namespace tolvane::shell
