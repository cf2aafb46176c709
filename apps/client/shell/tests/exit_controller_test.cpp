#include "exit_controller.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tolvane::shell {
namespace {

struct Row {
    bool approved, pending, windows_open;
    ExitVerdict expected;
};

// Every combination: an approval lets the exit through unless drafts are pending; an open window without
// approval asks the page first; pending drafts always hold it back.
TEST(ExitController, VerdictTable) {
    const Row rows[] = {
        {false, false, false, {false, false, false}}, {false, false, true, {true, true, false}},
        {false, true, false, {true, false, true}},    {false, true, true, {true, true, true}},
        {true, false, false, {false, false, false}},  {true, false, true, {false, false, false}},
        {true, true, false, {true, false, true}},     {true, true, true, {true, false, true}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(judge_exit(row.approved, row.pending, row.windows_open), row.expected)
            << "approved=" << row.approved << " pending=" << row.pending << " windows=" << row.windows_open;
    }
}

struct Harness {
    std::atomic<bool> approval{false};
    bool pending = false;
    std::vector<std::string> events;
    std::vector<int> quits;
    ExitController controller{approval, ExitController::Hooks{
                                            .recovery_pending = [this] { return pending; },
                                            .emit = [this](std::string_view e) { events.emplace_back(e); },
                                            .quit = [this](int status) { quits.push_back(status); },
                                        }};
};

TEST(ExitController, HeldBackRequestAsksThePageWithBothEventsInOrder) {
    Harness h;
    h.pending = true;
    EXPECT_FALSE(h.controller.request_exit(0, true));
    EXPECT_EQ(h.events, (std::vector<std::string>{"app-close-requested", "editor-recovery-needed"}));
    EXPECT_TRUE(h.quits.empty());
}

TEST(ExitController, ApprovalIsUsedUpByTheFirstRequestWhateverItsOutcome) {
    Harness h;
    h.approval = true;
    h.pending = true;
    EXPECT_FALSE(h.controller.request_exit(0, true)); // held for the drafts, approval consumed
    EXPECT_FALSE(h.approval.load());
    h.events.clear();
    h.pending = false;
    EXPECT_FALSE(h.controller.request_exit(0, true)); // no approval left: the page is asked again
    EXPECT_EQ(h.events, (std::vector<std::string>{"app-close-requested"}));
    h.approval = true;
    EXPECT_TRUE(h.controller.request_exit(0, true));
    EXPECT_EQ(h.quits, (std::vector<int>{0}));
}

TEST(ExitController, ClosingTheLastWindowIsDecidedBeforeItGoes) {
    Harness h;
    EXPECT_EQ(h.controller.close_requested(true, false), CloseAction::DestroyAndExit);
    EXPECT_TRUE(h.events.empty()); // a close never asks "app-close-requested"

    h.pending = true;
    EXPECT_EQ(h.controller.close_requested(true, false), CloseAction::Keep);
    EXPECT_EQ(h.events, (std::vector<std::string>{"editor-recovery-needed"}));
}

TEST(ExitController, PageInterceptionHoldsTheCloseUntilThePageDestroysTheWindow) {
    Harness h;
    EXPECT_EQ(h.controller.close_requested(true, true), CloseAction::Keep);
    EXPECT_EQ(h.events, (std::vector<std::string>{"window-close-requested"}));
    EXPECT_EQ(h.controller.destroy_requested(true), CloseAction::DestroyAndExit);

    // Drafts pending by the time the page destroys the window: the window stays, the page learns why.
    h.events.clear();
    h.pending = true;
    EXPECT_EQ(h.controller.destroy_requested(true), CloseAction::Keep);
    EXPECT_EQ(h.events, (std::vector<std::string>{"editor-recovery-needed"}));
}

// A termination signal to the whole process group ends the web process too: the page that was asked can
// never answer, so the request is decided again without it; drafts held only in memory still hold it back.
TEST(ExitController, AWaitingRequestIsDecidedAgainWhenThePageIsGone) {
    Harness h;
    EXPECT_FALSE(h.controller.page_gone()); // nothing waits: nothing happens
    EXPECT_FALSE(h.controller.request_exit(0, true));
    EXPECT_EQ(h.events, (std::vector<std::string>{"app-close-requested"}));
    EXPECT_TRUE(h.controller.page_gone());
    EXPECT_EQ(h.quits, (std::vector<int>{0}));
    EXPECT_FALSE(h.controller.page_gone()) << "a request is decided once";

    Harness held;
    EXPECT_FALSE(held.controller.request_exit(0, true));
    held.pending = true;
    held.events.clear();
    EXPECT_FALSE(held.controller.page_gone());
    EXPECT_EQ(held.events, (std::vector<std::string>{"editor-recovery-needed"}));
    held.pending = false;
    EXPECT_TRUE(held.controller.page_gone()) << "still waiting after the drafts held it back";
    EXPECT_EQ(held.quits, (std::vector<int>{0}));

    // An exit the page approved leaves nothing waiting behind it.
    Harness approved;
    EXPECT_FALSE(approved.controller.request_exit(0, true));
    approved.approval = true;
    EXPECT_TRUE(approved.controller.request_exit(0, true));
    EXPECT_FALSE(approved.controller.page_gone());
    EXPECT_EQ(approved.quits, (std::vector<int>{0}));
}

TEST(ExitController, OtherWindowsCloseWithoutAnExitRequest) {
    Harness h;
    h.approval = true;
    EXPECT_EQ(h.controller.close_requested(false, false), CloseAction::Destroy);
    EXPECT_TRUE(h.approval.load()); // not consumed: no exit was requested
}

} // namespace
} // namespace tolvane::shell
