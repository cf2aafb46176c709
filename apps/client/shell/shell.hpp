#pragma once

#include "exit_controller.hpp"
#include "file_dialogs.hpp"
#include "options.hpp"
#include "page_bridge.hpp"
#include "render_devices.hpp"
#include "tolvane/app/core/generated_configuration.hpp"

#include <atomic>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

// The desktop shell: one GTK window with the web view that shows the embedded interface, the command
// bridge, the window hooks and the exit controller.
namespace tolvane::shell {

using app::GeneratedConfiguration;
using app::SemanticVersion;
using app::WindowSpec;

// What the shell needs of the application library, behind which the command table runs.
class CommandTarget {
public:
    virtual ~CommandTarget() = default;
    // One application command from the page; `reply` takes exactly one outcome, now or later.
    virtual void dispatch(PageCall call, Reply reply) = 0;
    // Editor drafts held only in memory (commands::editor_recovery_pending).
    virtual bool recovery_pending() = 0;
    // The window gained or lost focus.
    virtual void focus_changed(bool focused) = 0;
    // The core's "startup_status" reply as compact JSON, to `done` on any thread; none when it failed.
    virtual void startup_status(std::function<void(std::optional<std::string>)> done) = 0;
    // Which commands cross the page's bridge in a terminal form, as the bridge script reads it: a JSON
    // object from command name to "terminal_input" or "terminal_output".
    virtual std::string page_forms() const = 0;
};

inline constexpr char kScheme[] = "tolvane";
inline constexpr char kAppOrigin[] = "tolvane://localhost";

class Shell {
public:
    Shell(const GeneratedConfiguration& config, Options options, Drawing drawing,
          std::atomic<bool>& approval);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Creates the web context, the scheme, the window and its web view (not shown yet); the first page is
    // prepared meanwhile (the command target is set before).
    void build();
    // Starts loading the interface into the main view (once the setup hook has succeeded, so a failed
    // start never spawns a web process), then shows the window.
    void load();

    // Runs the event loop until an exit goes ahead; returns the exit status.
    int run();

    void set_target(CommandTarget* target) { target_ = target; }

    // Any thread. Sends a payload-free event to the page; failures are ignored.
    void emit(std::string_view event);
    // Main thread. Tells the page where its download `name` went (`path` none: cancelled), or why not.
    void download_settled(const std::string& name, const std::optional<std::filesystem::path>& path,
                          std::optional<std::uintmax_t> bytes, const std::string& error);
    // Any thread. An exit request with `status` (app_exit asks for 0).
    void request_exit(int status);
    // Opens `url` with the system's default handler; the failure text, or none on success.
    std::optional<std::string> open_url(const std::string& url);

    const FileDialogs& dialogs() const { return *dialogs_; }
    std::atomic<bool>& exit_approval() { return approval_; }
    const GeneratedConfiguration& configuration() const { return config_; }
    // The core's start-up facts (see CommandTarget::startup_status); none without an application.
    void startup_status(std::function<void(std::optional<std::string>)> done);

private:
    void create_context();
    void create_window();
    void quit(int status);
    std::string content_uri() const;
    bool main_view_on_app_origin() const;
    bool navigation_allowed(const char* uri) const;
    void close_window_now(bool and_exit);
    void watch_page_answer();
    void run_shell_command(ShellCommand command, const json::Value& args, Reply reply);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer);
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);
    static void on_download_started(WebKitWebContext*, WebKitDownload*, gpointer self);
    static gboolean on_decide_destination(WebKitDownload*, gchar* suggested, gpointer self);
#ifdef TOLVANE_TEST_AUTOMATION
    void install_first_paint_report(WebKitUserContentManager* content);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);
#endif

    const GeneratedConfiguration& config_;
    Options options_;
    Drawing drawing_; // decided at start-up, before the environment the web process inherits is set
    std::atomic<bool>& approval_;
    ExitController exits_;
    PageBridge bridge_;
    std::unique_ptr<FileDialogs> dialogs_;
    CommandTarget* target_ = nullptr;

    WebKitWebContext* context_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::string page_origin_;
    bool page_intercepts_close_ = false;
    // Whether the page listens for "app-close-requested": until it does (still loading, or its web
    // process gone) it cannot be asked before an exit, and a held request would be lost.
    bool page_answers_exit_ = false;
    int reloads_after_crash_ = 0;
    // The page for the first load, for the core's start-up facts; none when they did not come in time.
    std::function<std::optional<std::string>()> first_page_;
    int exit_status_ = 0;
    bool quitting_ = false;
#ifdef TOLVANE_TEST_AUTOMATION
    std::vector<std::string> calls_; // application command names, for tests that check what was sent
#endif
};

} // namespace tolvane::shell
