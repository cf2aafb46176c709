#include "page_bridge.hpp"

#include "main_thread.hpp"
#include "tolvane/common/secret.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace tolvane::shell {

namespace {
constexpr char kChannel[] = "tolvane";
// Where the bridge script takes the command table's page forms.
constexpr char kPageFormsPlaceholder[] = "/* page forms */ {}";
} // namespace

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply))
    , context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() {
    // The last holder may be a worker thread; the WebKit objects are released on the main thread.
    auto* reply = reply_;
    auto* context = context_;
    bool sent = sent_.load();
    run_on_main([reply, context, sent] {
        if (!sent)
            webkit_script_message_reply_return_error_message(reply, "The application dropped this call.");
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

void PageReply::send(std::string envelope) {
    if (sent_.exchange(true))
        return;
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    run_on_main([reply, context, envelope = std::move(envelope)]() mutable {
        JSCValue* text = jsc_value_new_string(context, envelope.c_str());
        // Replies can carry secrets (a new recovery key, editor drafts): no copy of ours outlives the send.
        wipe_string(envelope);
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    });
}

PageBridge::PageBridge(Handlers handlers)
    : handlers_(std::move(handlers)) {}

void PageBridge::install(WebKitUserContentManager* manager, std::string_view page_forms) {
    // A handler of the default world would be offered to every frame, a sandboxed one too, and the
    // message does not say which frame posted it. In our own world only our channel script, injected
    // into the top frame alone, can post.
    WebKitUserScript* channel = webkit_user_script_new_for_world(
        kChannelScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kScriptWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, channel);
    webkit_user_script_unref(channel);
    std::string source = kBridgeScript;
    auto placeholder = source.find(kPageFormsPlaceholder);
    if (placeholder != std::string::npos)
        source.replace(placeholder, std::strlen(kPageFormsPlaceholder), page_forms);
    WebKitUserScript* bridge =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel, kScriptWorld);
    g_signal_connect(manager, "script-message-with-reply-received::tolvane", G_CALLBACK(on_message), this);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
    static_cast<PageBridge*>(self)->handle(value, reply);
    return TRUE;
}

void PageBridge::handle(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    auto reply = std::make_shared<PageReply>(raw_reply, jsc_value_get_context(value));
    // Only the app's own page in the main view is answered; anything else gets no command at all.
    if (!handlers_.on_app_origin || !handlers_.on_app_origin()) {
        reply->error("Commands are only available to the application's own page.");
        return;
    }
    if (!jsc_value_is_string(value)) {
        reply->error("Malformed command message");
        return;
    }
    gchar* text = jsc_value_to_string(value);
    // The message may carry passphrases; its text is wiped once read.
    auto release_text = [text] {
        secure_wipe(text, std::strlen(text));
        g_free(text);
    };
    PageCall call;
    try {
        call = parse_page_call(text);
    } catch (const Error& e) {
        release_text();
        reply->error(e.sentence());
        return;
    }
    release_text();

    ShellLookup shell = lookup_shell_command(call.command, true);
    switch (shell.kind) {
    case ShellLookup::Kind::NotShell:
        handlers_.app_command(std::move(call), std::move(reply));
        return;
    case ShellLookup::Kind::NotFound:
        reply->error(not_found_sentence(call.command));
        return;
    case ShellLookup::Kind::Refused:
        reply->error(not_allowed_sentence(call.command));
        return;
    case ShellLookup::Kind::Allowed:
        handlers_.shell_command(*shell.command, call.args, std::move(reply));
        return;
    }
}

void PageBridge::emit(WebKitWebView* view, std::string_view event) const {
    if (view == nullptr)
        return;
    std::string script = "window.__tolvaneEmit && window.__tolvaneEmit(";
    json::append_quoted(script, event);
    script += ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void PageBridge::download_settled(WebKitWebView* view, std::string_view outcome) const {
    if (view == nullptr)
        return;
    std::string script = "window.__tolvaneDownloadSettled && window.__tolvaneDownloadSettled(";
    script += outcome;
    script += ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

} // namespace tolvane::shell
