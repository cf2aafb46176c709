#include "shell.hpp"

#include "desktop_cursor.hpp"
#include "download_staging.hpp"
#include "first_paint_probe.hpp"
#include "main_thread.hpp"
#include "scripted_dialogs.hpp"
#include "tolvane/common/format.hpp"
#include "web_process_confinement.hpp"
#include "window_icons.hpp"
#include "window_size.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace tolvane::shell {

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer shell);
std::function<std::optional<std::string>()> prepare_first_page(Shell& shell, std::string uri);

namespace {

std::unique_ptr<FileDialogs> make_dialogs(GtkWindow* const* parent) {
#ifdef TOLVANE_TEST_AUTOMATION
    if (const char* answers = std::getenv("TOLVANE_TEST_DIALOG_ANSWERS"); answers && *answers) {
        const char* log = std::getenv("TOLVANE_TEST_DIALOG_LOG");
        return std::make_unique<ScriptedFileDialogs>(
            answers, log != nullptr && *log ? std::optional<std::filesystem::path>(log) : std::nullopt);
    }
#endif
    return std::make_unique<GtkFileDialogs>(parent);
}

constexpr bool kDeveloperExtras =
#ifdef NDEBUG
    false;
#else
    true;
#endif

} // namespace

Shell::Shell(const GeneratedConfiguration& config, Options options, Drawing drawing,
             std::atomic<bool>& approval)
    : config_(config)
    , options_(options)
    , drawing_(drawing)
    , approval_(approval)
    , exits_(approval,
             ExitController::Hooks{
                 .recovery_pending = [this] { return target_ != nullptr && target_->recovery_pending(); },
                 .emit = [this](std::string_view event) { emit(event); },
                 .quit = [this](int status) { quit(status); },
             })
    , bridge_(PageBridge::Handlers{
          .on_app_origin = [this] { return main_view_on_app_origin(); },
          .app_command =
              [this](PageCall call, Reply reply) {
#ifdef TOLVANE_TEST_AUTOMATION
                  calls_.push_back(call.command);
#endif
                  if (target_ == nullptr) {
                      reply->error(not_found_sentence(call.command));
                      return;
                  }
                  target_->dispatch(std::move(call), std::move(reply));
              },
          .shell_command = [this](ShellCommand command, const json::Value& args,
                                  Reply reply) { run_shell_command(command, args, std::move(reply)); },
      })
    , dialogs_(make_dialogs(&window_))
    , page_origin_(options.dev_server ? "http://127.0.0.1:1420" : kAppOrigin) {
}

Shell::~Shell() {
    if (window_ != nullptr)
        gtk_widget_destroy(GTK_WIDGET(window_));
    if (context_ != nullptr)
        g_object_unref(context_);
}

void Shell::build() {
    if (!options_.dev_server)
        first_page_ = prepare_first_page(*this, content_uri());
    create_context();
    create_window();
}

void Shell::create_context() {
    // The page's own store (local storage) where WebKit keeps it by default, made owner-only before the
    // engine writes there; its caches in the application's own cache folder (use_own_cache_folder), the
    // one cache folder the web process's sandbox sees.
    const std::filesystem::path data = std::filesystem::path(g_get_user_data_dir()) / g_get_prgname();
    const std::filesystem::path cache = g_get_user_cache_dir();
    make_owner_only(data);
    WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(store);
    g_object_unref(store);
    // The page renders what servers, imports, the sync service and AI providers send: its process runs in
    // WebKit's sandbox (bubblewrap namespaces and a seccomp filter), which must be set before the first
    // view exists.
    if (sandbox_can_start()) {
        webkit_web_context_set_sandbox_enabled(context_, TRUE);
    } else {
        std::fputs(kNoSandboxSentence, stderr);
        std::fputc('\n', stderr);
    }
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_spell_checking_enabled(context_, FALSE);
    webkit_web_context_register_uri_scheme(context_, kScheme, serve_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), this);
#ifdef TOLVANE_TEST_AUTOMATION
    if (options_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
#endif
}

void Shell::create_window() {
    const WindowSpec& spec = config_.main_window;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    bridge_.install(content, target_ != nullptr ? target_->page_forms() : "{}");
    hand_cursor_blink_to_page(content);
#ifdef TOLVANE_TEST_AUTOMATION
    if (options_.report_first_paint)
        install_first_paint_report(content);
#endif
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, kDeveloperExtras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_modal_dialogs(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Without a GPU the composited path runs on Mesa's software GL: it drew a terminal flood about 1.5
    // times as fast as the CPU path, but spent a fifth more CPU time on the same output, held about twice
    // the web process's memory, and its first frame is slow; so such a machine draws on the CPU
    // (choose_drawing says when it does not).
    if (!drawing_.composited)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    // The mouse's back and forward buttons would navigate the page's history: swallowed.
    g_signal_connect(view_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer) {
                         return event->button == 8 || event->button == 9 ? TRUE : FALSE;
                     }),
                     nullptr);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, spec.title.c_str());
    apply_window_sizes(window_, spec);
    gtk_window_set_resizable(window_, spec.resizable);
    gtk_window_set_decorated(window_, spec.decorations);
    set_window_icons(window_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<Shell*>(self);
                         shell->window_ = nullptr;
                         shell->view_ = nullptr;
                     }),
                     this);
}

std::string Shell::content_uri() const {
    return options_.dev_server ? config_.development_server
                               : format("{}/{}", kAppOrigin, config_.main_window.content);
}

void Shell::load() {
    // The web process starts with the load; it comes up while the window is mapped and drawn. The page
    // goes with the load: a request for it would wait for the main loop, busy drawing the window's first
    // frame. Later loads (a reload, after a crash) ask the scheme, so they get the facts of their time.
    if (view_ != nullptr) {
        std::string uri = content_uri();
        std::optional<std::string> page = first_page_ ? first_page_() : std::nullopt;
        first_page_ = nullptr;
        if (page) {
            GBytes* bytes = g_bytes_new(page->data(), page->size());
            webkit_web_view_load_bytes(view_, bytes, "text/html", "UTF-8", uri.c_str());
            g_bytes_unref(bytes);
        } else {
            webkit_web_view_load_uri(view_, uri.c_str());
        }
    }
    if (window_ != nullptr && config_.main_window.visible)
        gtk_widget_show_all(GTK_WIDGET(window_));
}

int Shell::run() {
    if (!quitting_)
        gtk_main();
    return exit_status_;
}

void Shell::quit(int status) {
    exit_status_ = status;
    if (quitting_)
        return;
    quitting_ = true;
    if (gtk_main_level() > 0)
        gtk_main_quit();
}

void Shell::startup_status(std::function<void(std::optional<std::string>)> done) {
    if (target_ == nullptr)
        done(std::nullopt);
    else
        target_->startup_status(std::move(done));
}

void Shell::emit(std::string_view event) {
    run_on_main([this, event = std::string(event)] { bridge_.emit(view_, event); });
}

void Shell::request_exit(int status) {
    // The exit request is handled on the main loop's next turn, never inside the command that asked.
    // Only a page that listens can be asked first; no editor draft can be held before it does.
    post_to_main([this, status] {
        const bool page_asked = window_ != nullptr && page_answers_exit_;
        if (!exits_.request_exit(status, page_asked) && page_asked)
            watch_page_answer();
    });
}

namespace {

// One asked page's sign of life: a script of the shell's own world that ran after the request's event.
struct PageProbe {
    ExitController* exits = nullptr;
    bool answered = false;
};

void on_probe_answered(GObject* view, GAsyncResult* result, gpointer data) {
    auto* probe = static_cast<std::shared_ptr<PageProbe>*>(data);
    (*probe)->answered = true;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    delete probe;
}

gboolean on_answer_deadline(gpointer data) {
    auto* probe = static_cast<std::shared_ptr<PageProbe>*>(data);
    if (!(*probe)->answered && (*probe)->exits->waiting())
        (*probe)->exits->page_gone();
    delete probe;
    return G_SOURCE_REMOVE;
}

} // namespace

void Shell::watch_page_answer() {
    // A page whose thread is held (a script's endless loop, a flood it cannot draw) runs no script: the
    // probe goes after the request's event, and a page that has not run it by the deadline cannot answer.
    // One that did is alive and may be asking the user about drafts only it holds; it is left to answer.
    if (view_ == nullptr)
        return;
    auto probe = std::make_shared<PageProbe>(PageProbe{&exits_, false});
    webkit_web_view_evaluate_javascript(view_, "true", -1, kScriptWorld, nullptr, nullptr, on_probe_answered,
                                        new std::shared_ptr<PageProbe>(probe));
    g_timeout_add_seconds(static_cast<guint>(kPageAnswerDeadline.count()), on_answer_deadline,
                          new std::shared_ptr<PageProbe>(probe));
}

std::optional<std::string> Shell::open_url(const std::string& url) {
    // The browser keeps its caches where the user's own programs do, not in the application's.
    GAppLaunchContext* launch = g_app_launch_context_new();
    if (const std::optional<std::string>& cache = user_cache_home())
        g_app_launch_context_setenv(launch, "XDG_CACHE_HOME", cache->c_str());
    else
        g_app_launch_context_unsetenv(launch, "XDG_CACHE_HOME");
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(url.c_str(), launch, &error);
    g_object_unref(launch);
    if (opened)
        return std::nullopt;
    std::string text = error != nullptr ? error->message : "The link could not be opened.";
    g_clear_error(&error);
    return text;
}

bool Shell::main_view_on_app_origin() const {
    if (view_ == nullptr)
        return false;
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && uri_has_origin(uri, page_origin_);
}

bool Shell::navigation_allowed(const char* uri) const {
    return uri != nullptr && uri_has_origin(uri, page_origin_);
}

void Shell::close_window_now(bool and_exit) {
    if (and_exit)
        quit(0);
    if (window_ != nullptr)
        gtk_widget_destroy(GTK_WIDGET(window_));
}

gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    switch (shell->exits_.close_requested(true, shell->page_intercepts_close_)) {
    case CloseAction::Keep:
        return TRUE;
    case CloseAction::Destroy:
        return FALSE;
    case CloseAction::DestroyAndExit:
        shell->quit(0);
        return FALSE;
    }
    return TRUE;
}

gboolean Shell::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (shell->target_ != nullptr)
        shell->target_->focus_changed(true);
    return FALSE;
}

gboolean Shell::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (shell->target_ != nullptr)
        shell->target_->focus_changed(false);
    return FALSE;
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE; // the default: show what WebKit can show, download the rest
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri != nullptr ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && shell->navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The page saves its downloads through blob URLs of its own origin: those become downloads (and so
    // go through the save dialog), never a navigation away from the page.
    if (target.starts_with("blob:") && shell->navigation_allowed(uri + 5)) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    // Everything else (other origins, files dropped on the window, new windows) is refused.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean Shell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
    // Only editing actions stay: no reload, back or forward (which would drop unsaved editor state), no
    // opening or downloading links, no inspector.
    static constexpr std::array kKept{
        WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_CUT,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE,
        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
        WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
        WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR,
    };
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
        bool keep = webkit_context_menu_item_is_separator(item);
        for (auto kept : kKept)
            keep = keep || action == kept;
        if (!keep)
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    // Drop separators left at the edges or doubled.
    bool previous_separator = true;
    items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* it = items; it != nullptr; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        bool separator = webkit_context_menu_item_is_separator(item);
        if (separator && (previous_separator || it->next == nullptr))
            webkit_context_menu_remove(menu, item);
        else
            previous_separator = separator;
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean Shell::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void Shell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    shell->page_intercepts_close_ = false;
    shell->page_answers_exit_ = false;
    // A signal to the whole process group ends the web process with the application: the exit request it
    // was asked about goes ahead without it.
    if (shell->exits_.page_gone())
        return;
    // A page that keeps crashing is not reloaded forever.
    if (++shell->reloads_after_crash_ > 3)
        return;
    // The page comes back; editor drafts held by the core are offered again by the page.
    webkit_web_view_load_uri(view, shell->content_uri().c_str());
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document has its own listeners: the old page's close interception is gone with it.
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* shell = static_cast<Shell*>(self);
        shell->page_intercepts_close_ = false;
        shell->page_answers_exit_ = false;
        // The page asked about a waiting exit request is gone with its document.
        shell->exits_.page_gone();
    }
}

void Shell::on_view_close(WebKitWebView*, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    // Script cannot close the window. Under test automation the driver ends its session this way.
    if (shell->options_.automation)
        shell->close_window_now(true);
}

void Shell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    if (webkit_download_get_web_view(download) != shell->view_ || !shell->main_view_on_app_origin()) {
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
}

namespace {

constexpr char kStagedKey[] = "tolvane-staged-download";
constexpr char kFailedKey[] = "tolvane-download-failed";

constexpr char kNameKey[] = "tolvane-download-name";
constexpr char kCouldNotSave[] = "The download could not be saved";

std::string download_name(WebKitDownload* download) {
    const auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(download), kNameKey));
    return name != nullptr ? name : "";
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer self) {
    g_object_set_data(G_OBJECT(download), kFailedKey, GINT_TO_POINTER(1));
    // A cancelled download (the user's "Cancel" in the save dialog) is told where it is decided.
    if (error != nullptr &&
        g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
        return;
    static_cast<Shell*>(self)->download_settled(download_name(download), std::nullopt, std::nullopt,
                                                kCouldNotSave);
}

// Runs after "failed" too: only a download that did not fail is moved into place.
void on_download_finished(WebKitDownload* download, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    auto* staged = static_cast<StagedDownload*>(g_object_get_data(G_OBJECT(download), kStagedKey));
    if (staged == nullptr || g_object_get_data(G_OBJECT(download), kFailedKey) != nullptr)
        return;
    try {
        staged->complete();
        std::error_code size_error;
        auto bytes = std::filesystem::file_size(staged->target(), size_error);
        shell->download_settled(download_name(download), staged->target(),
                                size_error ? std::nullopt : std::optional<std::uintmax_t>(bytes), "");
    } catch (const Error& e) {
        g_warning("%s: %s", kCouldNotSave, e.sentence().c_str());
        shell->download_settled(download_name(download), std::nullopt, std::nullopt,
                                std::string(kCouldNotSave) + ": " + e.sentence());
    }
}

// Writes the download into a private folder beside `chosen`; false when that folder cannot be made.
bool stage_download(WebKitDownload* download, const std::filesystem::path& chosen, Shell* shell) {
    StagedDownload* staged = nullptr;
    try {
        staged = new StagedDownload(chosen);
    } catch (const Error& e) {
        g_warning("%s: %s", kCouldNotSave, e.sentence().c_str());
        shell->download_settled(download_name(download), std::nullopt, std::nullopt,
                                std::string(kCouldNotSave) + ": " + e.sentence());
        return false;
    }
    g_object_set_data_full(G_OBJECT(download), kStagedKey, staged,
                           [](gpointer data) { delete static_cast<StagedDownload*>(data); });
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), shell);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), shell);
    gchar* uri = g_filename_to_uri(staged->staged_file().c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri != nullptr ? uri : "");
    g_free(uri);
    return true;
}

} // namespace

gboolean Shell::on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    g_object_ref(download);
    g_object_set_data_full(G_OBJECT(download), kNameKey, g_strdup(suggested != nullptr ? suggested : ""),
                           g_free);
    // The page's downloads are its exports of the vault: kept out of the recently used files.
    FileDialogRequest request{.title = "Save download",
                              .suggested_name = suggested != nullptr ? suggested : "",
                              .filters = {},
                              .listed_as_recent = false};
    shell->dialogs_->show_async(
        FileDialogKind::Save, request, [download, shell](std::optional<std::filesystem::path> chosen) {
            if (!chosen)
                shell->download_settled(download_name(download), std::nullopt, std::nullopt, "");
            // The save dialog already asked before replacing a file.
            if (!chosen || !stage_download(download, *chosen, shell))
                webkit_download_cancel(download);
            g_object_unref(download);
        });
    return TRUE;
}

void Shell::download_settled(const std::string& name, const std::optional<std::filesystem::path>& path,
                             std::optional<std::uintmax_t> bytes, const std::string& error) {
    std::string outcome;
    json::Writer(outcome)
        .begin_object()
        .key("name")
        .string(name)
        .key("path")
        .optional_string(path ? std::optional<std::string>(path->string()) : std::nullopt)
        .key("bytes")
        .optional_unsigned(bytes)
        .key("error")
        .optional_string(error.empty() ? std::nullopt : std::optional<std::string>(error))
        .end_object();
    bridge_.download_settled(view_, outcome);
}

#ifdef TOLVANE_TEST_AUTOMATION
void Shell::install_first_paint_report(WebKitUserContentManager* content) {
    WebKitUserScript* probe = webkit_user_script_new_for_world(
        kFirstPaintProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kScriptWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, probe);
    webkit_user_script_unref(probe);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kFirstPaintHandler,
                                                                         kScriptWorld);
    g_signal_connect(
        content, "script-message-received::tolvanePainted",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
            print_first_paint(message);
            static_cast<Shell*>(self)->quit(0);
        }),
        this);
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* shell = static_cast<Shell*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->config_.product_name.c_str());
    const SemanticVersion& v = shell->config_.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    // One window: the driver's browsing context is the main view.
    return static_cast<Shell*>(self)->view_;
}
#endif

} // namespace tolvane::shell
