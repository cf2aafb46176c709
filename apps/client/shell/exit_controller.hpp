#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

// The quit guard, free of any toolkit: whether an exit request or a window close goes ahead, and which
// events tell the page why it did not. The GTK layer asks it before it destroys anything, because GTK has
// already destroyed the last window by the time an application-level exit could be requested.
namespace tolvane::shell {

inline constexpr std::string_view kAppCloseRequested = "app-close-requested";
inline constexpr std::string_view kEditorRecoveryNeeded = "editor-recovery-needed";
// The window's own close request, sent to a page that asked to intercept it.
inline constexpr std::string_view kWindowCloseRequested = "window-close-requested";

// How long a page asked about an exit may take to run a script of the shell's before the request is decided
// as if no page listened: a page frozen by a script or a flood of output can never answer, and the
// application must still end (a logout's signal, and the second one, would otherwise leave it running).
inline constexpr std::chrono::seconds kPageAnswerDeadline{5};

struct ExitVerdict {
    bool prevent = false;
    bool emit_close_requested = false; // "app-close-requested", emitted first
    bool emit_recovery_needed = false; // "editor-recovery-needed"

    bool operator==(const ExitVerdict&) const = default;
};

// The rule for one exit request: `approved` is the consumed approval, `pending` whether editor recovery is
// held only in memory, `windows_open` whether a window with a web view would remain.
ExitVerdict judge_exit(bool approved, bool pending, bool windows_open);

enum class CloseAction {
    Keep,           // the window stays; the page has been told why
    Destroy,        // destroy this window; others remain
    DestroyAndExit, // destroy it and end the event loop with status 0
};

class ExitController {
public:
    struct Hooks {
        std::function<bool()> recovery_pending;     // commands::editor_recovery_pending; absent: never
        std::function<void(std::string_view)> emit; // an event to every page; failures ignored
        std::function<void(int)> quit;              // ends the event loop with this status
    };

    ExitController(std::atomic<bool>& approval, Hooks hooks);

    // An exit request (app_exit, a termination signal). `windows_open`: a window remains whose page can
    // be asked (it listens for "app-close-requested"); a page that cannot be asked could never approve.
    // Returns true when the loop was asked to quit. A request held back waits for the page's answer.
    bool request_exit(int status, bool windows_open);

    // The page that was asked is gone (its web process ended, or a new document replaced it): a waiting
    // exit request is decided again as if no page listened, since nobody is left to answer it. Returns
    // true when the loop was asked to quit.
    bool page_gone();

    // Whether an exit request is held back, waiting for the page's answer.
    bool waiting() const { return waiting_status_.has_value(); }

    // The user asks to close a window; `last_window` when no other window with a web view would remain,
    // `page_intercepts` when the page asked to handle the window's close request itself.
    CloseAction close_requested(bool last_window, bool page_intercepts);

    // The page destroys its own window after handling its close request.
    CloseAction destroy_requested(bool last_window);

private:
    bool pending() const;
    void announce(const ExitVerdict& verdict) const;
    CloseAction close_last_window();

    std::atomic<bool>& approval_;
    Hooks hooks_;
    std::optional<int> waiting_status_; // the status of the exit request held back, if one is
};

} // namespace tolvane::shell
