#pragma once

#include "test_support.hpp"
#include "tolvane/app/application.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"

#include <deque>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace tolvane::app::test {

// The argument object of "vault_unlock".
inline std::string unlock_args(std::string_view secret, bool recovery) {
    std::string out;
    json::Writer(out)
        .begin_object()
        .key("secret")
        .string(secret)
        .key("recovery")
        .boolean(recovery)
        .end_object();
    return out;
}

// An application handle without a window: records events, answers dialogs from a script.
class RecordingApp : public AppHandle, public Dialogs {
public:
    void emit(std::string_view event) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event);
    }
    Dialogs& dialogs() override { return *this; }
    void open_url(std::string_view url) override {
        std::lock_guard lock(mutex_);
        urls_.emplace_back(url);
    }
    void request_exit(int status) override {
        std::lock_guard lock(mutex_);
        exits_.push_back(status);
    }
    std::optional<std::filesystem::path> open_file(const DialogRequest& r) override { return next_answer(r); }
    std::optional<std::filesystem::path> save_file(const DialogRequest& r) override { return next_answer(r); }

    using Answer = std::function<std::optional<std::filesystem::path>()>;
    void answer(std::optional<std::filesystem::path> path) {
        answer_with([path] { return path; });
    }
    // A dialog answer computed while the dialog is shown: it may throw (the dialog could not be shown) or
    // act meanwhile (lock the vault).
    void answer_with(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::vector<DialogRequest> dialog_requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::optional<std::filesystem::path> next_answer(const DialogRequest& request) {
        Answer next;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (answers_.empty())
                return std::nullopt;
            next = std::move(answers_.front());
            answers_.pop_front();
        }
        return next();
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> urls_;
    std::vector<int> exits_;
    std::vector<DialogRequest> requests_;
    std::deque<Answer> answers_;
};

// One application on a data directory, called through the command table.
class Harness {
public:
    explicit Harness(const std::filesystem::path& data_directory, ApplicationOptions options = {}) {
        app_ = std::make_shared<RecordingApp>();
        options.app = app_;
        options.data_directory = data_directory;
        application_ = Application::setup(std::move(options));
    }

    Outcome call(std::string_view name, const std::string& args = "{}") {
        return application_->call(name, json::parse(args, {json::Duplicates::LastWins}));
    }
    // The JSON reply; a failure fails the test with its sentence.
    std::string ok(std::string_view name, const std::string& args = "{}") {
        auto outcome = call(name, args);
        EXPECT_TRUE(outcome.ok()) << name << ": " << outcome.text();
        return std::string(outcome.text());
    }
    // The error sentence; a success fails the test.
    std::string err(std::string_view name, const std::string& args = "{}") {
        auto outcome = call(name, args);
        EXPECT_FALSE(outcome.ok()) << name << " succeeded: " << outcome.text();
        return std::string(outcome.text());
    }

    // A call as the page's bridge makes it, with or without the user's activation of the page.
    Outcome page_call(std::string_view name, const std::string& args, bool user_activation) {
        std::promise<Outcome> promise;
        auto future = promise.get_future();
        application_->dispatch_page(name, json::parse(args), user_activation,
                                    [&promise](Outcome outcome) { promise.set_value(std::move(outcome)); });
        return future.get();
    }

    Application& application() { return *application_; }
    RecordingApp& app() { return *app_; }

private:
    std::shared_ptr<RecordingApp> app_;
    std::unique_ptr<Application> application_;
};

} // namespace tolvane::app::test

namespace tolvane::app::test {

// An idle clock that moves only when the test says so.
class FakeClock final : public IdleClock {
public:
    time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    time_point now_{std::chrono::hours(1000)};
};

// The connection manager's seam, recording what the vault commands and the lock sequence asked of it.
class RecordingConnections final : public Connections {
public:
    using Connections::Connections;

    Awaitable<void> close_all() override {
        record("close_all");
        co_return;
    }
    Awaitable<void> cancel_pending() override {
        record("cancel_pending");
        co_return;
    }
    Awaitable<void> resume_after_unlock(std::uint64_t epoch) override {
        record("resume " + std::to_string(epoch));
        co_return;
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Options for a harness with a stepping clock and a recording connection manager.
struct Recorded {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<RecordingConnections> connections;

    ApplicationOptions options() {
        ApplicationOptions o;
        o.idle_clock = clock;
        o.make_connections = [this](const Bridge& bridge) {
            connections = std::make_shared<RecordingConnections>(bridge);
            return connections;
        };
        return o;
    }
};

} // namespace tolvane::app::test
