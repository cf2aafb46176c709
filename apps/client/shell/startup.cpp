#include "startup.hpp"

#include "application_target.hpp"
#include "desktop_color_scheme.hpp"
#include "main_thread.hpp"
#include "options.hpp"
#include "render_devices.hpp"
#include "shell.hpp"
#include "single_instance.hpp"
#include "tolvane/app/application.hpp"
#include "tolvane/app/core/generated_configuration.hpp"
#include "tolvane/common/format.hpp"
#include "web_process_confinement.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace tolvane::shell {

namespace {

constexpr int kStartupFailure = 101;
constexpr int kUsageError = 2;
constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

Shell* running_shell = nullptr;
bool exit_requested_early = false;
GtkDialog* notice_shown = nullptr; // the dialog of a launch that ends, while it waits for the user

// A termination signal is an exit request like any other: with the window open the page is asked first,
// so drafts held only in memory are never lost to it. Installed first thing; the handler runs on the
// main loop, so a signal during start-up is taken up once the loop runs.
gboolean on_termination_signal(gpointer) {
    if (notice_shown != nullptr)
        gtk_dialog_response(notice_shown, GTK_RESPONSE_DELETE_EVENT);
    else if (running_shell != nullptr)
        running_shell->request_exit(0);
    else
        exit_requested_early = true;
    return G_SOURCE_CONTINUE;
}

[[noreturn]] void fail(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::_Exit(kStartupFailure);
}

struct ConfigurationJob {
    pthread_t thread{};
    std::optional<GeneratedConfiguration> config;
    std::string error;
};

void* build_configuration(void* data) {
    auto* job = static_cast<ConfigurationJob*>(data);
    try {
        job->config = app::build_generated_configuration();
    } catch (const std::exception& e) {
        job->error = e.what();
    }
    return nullptr;
}

// Starts building the compiled-in configuration on a dedicated thread with an 8 MiB stack; the toolkit
// starts meanwhile, and nothing is built from the configuration before the thread has ended.
void start_configuration(ConfigurationJob& job) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigurationStack);
    int rc = pthread_create(&job.thread, &attr, build_configuration, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        fail(format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_setname_np(job.thread, "generated-ctx");
}

// Waits for the configuration thread; the record is handed over whole when it ends.
GeneratedConfiguration finish_configuration(ConfigurationJob& job) {
    pthread_join(job.thread, nullptr);
    if (!job.config)
        fail(format("The generated application context failed during creation: {}", job.error));
    return std::move(*job.config);
}

// `--help` and `--version`: answered on standard output, then the process ends with status 0 (no display
// needed, nothing started).
[[noreturn]] void answer_information_request(InformationRequest request,
                                             const GeneratedConfiguration& config) {
    const std::string text = request == InformationRequest::Help
                                 ? usage_text()
                                 : format("{} {}\n", config.product_name, config.version.text());
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
}

// The window's options, read before the display is opened: an unknown one is a mistake of the command
// line, answered without a display and apart from the start-up failures. GTK takes its own options first.
Options read_options(int& argc, char**& argv) {
    gtk_parse_args(&argc, &argv);
    try {
        return parse_options(argc, argv);
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.sentence().c_str());
        std::fflush(stderr);
        std::_Exit(kUsageError);
    }
}

// A launch from a menu has no terminal to read standard error on: the sentence shows in a small dialog as
// well, until the user closes it (or the launch is asked to end).
void show_notice(const char* sentence) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", sentence);
    gtk_window_set_title(GTK_WINDOW(dialog), "Tolvane SSH");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    notice_shown = GTK_DIALOG(dialog);
    gtk_dialog_run(notice_shown);
    notice_shown = nullptr;
    gtk_widget_destroy(dialog);
}

// A second launch ends before it sets up anything: the running instance shows its window instead.
void claim_single_instance(const GeneratedConfiguration& config, const Options& options) {
    static SingleInstance instance;
    switch (instance.claim(config.identifier, app::default_data_directory(), !options.automation)) {
    case InstanceClaim::First:
        return;
    case InstanceClaim::ShowedRunning:
        std::_Exit(0);
    case InstanceClaim::AlreadyRunning: {
        const char* sentence = "Tolvane SSH is already running on this vault; switch to its window.";
        std::fprintf(stderr, "%s\n", sentence);
        std::fflush(stderr);
        show_notice(sentence);
        std::_Exit(1);
    }
    }
}

} // namespace

void run(int argc, char** argv) {
    mark_main_thread();
    // Remote inspection would hand a local client the unlocked page; only a test build driven through
    // WebDriver keeps the variables the driver sets.
    Options early = parse_options_leniently(argc, argv);
    if (!early.automation) {
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    const InformationRequest information = information_request(argc, argv);
    // Read by the web process, which inherits the environment; set before any thread of ours runs.
    if (information == InformationRequest::None) {
        try {
            use_own_cache_folder();
        } catch (const Error& e) {
            fail(e.sentence());
        }
    }
    const Drawing drawing = choose_drawing(early, has_gpu_render_node());
    if (drawing.composited && drawing.paints_on_cpu)
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, on_termination_signal, nullptr);
    g_set_prgname("tolvane-ssh");
    g_set_application_name("Tolvane SSH");

    // Registered before anything else: the application handle, which holds the user's approval of the
    // next exit request; the dialogs, the URL opener and the clipboard come with the shell.
    auto handle = std::make_shared<ShellAppHandle>();

    ConfigurationJob configuration;
    start_configuration(configuration);
    if (information != InformationRequest::None)
        answer_information_request(information, finish_configuration(configuration));
    const Options options = read_options(argc, argv);
    start_sandbox_probe();
    bool toolkit_ready = gtk_init_check(&argc, &argv);
    static GeneratedConfiguration config = finish_configuration(configuration);

    // Building the application: the toolkit, the window with its web view loading the interface.
    if (!toolkit_ready)
        fail("native pellmora host failed: cannot open the display");
    claim_single_instance(config, options);
    // Before the web view exists, so that its first "prefers-color-scheme" is the desktop's.
    follow_desktop_color_scheme();
    static Shell shell(config, options, drawing, handle->editor_exit_approval());
    handle->attach(&shell);

    // The setup hook: runs before the loop dispatches anything, so no command arrives before it returned.
    // It runs before the web view exists, because creating the web context already writes below the
    // user's data directory: a start that fails (a relative data directory) must leave nothing behind.
    std::unique_ptr<CommandTarget> target;
    try {
        target = setup_application(handle);
    } catch (const Error& e) {
        fail(format("Failed to setup app: error encountered during setup hook: {}", e.sentence()));
    }
    shell.set_target(target.get());
    try {
        shell.build();
    } catch (const Error& e) {
        fail(format("native pellmora host failed: {}", e.sentence()));
    }
    shell.load();
    running_shell = &shell;
    if (exit_requested_early)
        shell.request_exit(0);

    int status = shell.run();
    // Sessions, tasks and the open vault end with the process; there is no shutdown sequence.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace tolvane::shell
