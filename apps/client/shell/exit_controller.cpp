#include "exit_controller.hpp"

#include <utility>

namespace tolvane::shell {

ExitVerdict judge_exit(bool approved, bool pending, bool windows_open) {
    bool open = !approved && windows_open;
    return ExitVerdict{
        .prevent = pending || open, .emit_close_requested = open, .emit_recovery_needed = pending};
}

ExitController::ExitController(std::atomic<bool>& approval, Hooks hooks)
    : approval_(approval)
    , hooks_(std::move(hooks)) {}

bool ExitController::pending() const {
    return hooks_.recovery_pending && hooks_.recovery_pending();
}

void ExitController::announce(const ExitVerdict& verdict) const {
    if (!hooks_.emit)
        return;
    if (verdict.emit_close_requested)
        hooks_.emit(kAppCloseRequested);
    if (verdict.emit_recovery_needed)
        hooks_.emit(kEditorRecoveryNeeded);
}

bool ExitController::request_exit(int status, bool windows_open) {
    // One exchange, so an approval is used up by the first request after it, whatever the outcome.
    bool approved = approval_.exchange(false, std::memory_order_seq_cst);
    ExitVerdict verdict = judge_exit(approved, pending(), windows_open);
    announce(verdict);
    if (verdict.prevent) {
        waiting_status_ = status;
        return false;
    }
    waiting_status_.reset();
    if (hooks_.quit)
        hooks_.quit(status);
    return true;
}

bool ExitController::page_gone() {
    if (!waiting_status_)
        return false;
    return request_exit(*waiting_status_, false);
}

CloseAction ExitController::close_last_window() {
    // Closing the last window is an exit request with no window left. Decided here, before the window
    // goes, so a held-back exit never leaves a process without a window.
    bool approved = approval_.exchange(false, std::memory_order_seq_cst);
    ExitVerdict verdict = judge_exit(approved, pending(), false);
    announce(verdict);
    return verdict.prevent ? CloseAction::Keep : CloseAction::DestroyAndExit;
}

CloseAction ExitController::close_requested(bool last_window, bool page_intercepts) {
    if (pending()) {
        if (hooks_.emit)
            hooks_.emit(kEditorRecoveryNeeded);
        return CloseAction::Keep;
    }
    if (page_intercepts) {
        if (hooks_.emit)
            hooks_.emit(kWindowCloseRequested);
        return CloseAction::Keep;
    }
    return last_window ? close_last_window() : CloseAction::Destroy;
}

CloseAction ExitController::destroy_requested(bool last_window) {
    return last_window ? close_last_window() : CloseAction::Destroy;
}

} // namespace tolvane::shell
