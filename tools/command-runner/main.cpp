// Runs commands of the application core from JSON lines, exactly as the interface calls them.
//
//   command-runner [--data-dir DIR] [--dialog-answer PATH | --dialog-cancel]...
//
// Each input line is {"cmd": NAME, "args": {...}}; each call writes one line, {"ok": VALUE},
// {"err": SENTENCE} or, for raw-byte replies, {"bytes": HEX}. Calls run one after another, except that a
// line with "nowait": true only starts its call and reading goes on at once; its reply line comes when the
// call ends (at the latest before the runner exits). A line's "tag" is echoed first in its reply line,
// {"tag": TAG, "ok": ...}. The runner's own {"cmd": "__sleep", "args": {"ms": N}} pauses the reading for
// N milliseconds and answers {"ok": null}. Native dialogs
// take the scripted answers in order (a path, or a cancel); once they are used up, dialogs are cancelled.
// Events ({"event": NAME}) and URL openings are reported on standard error.
//
// The runner's own calls, which stand in for what a window would do (never part of the command table):
//   __focus {"focused": BOOL}   the window gained or lost focus
// and one that makes the vault busy, as a long vault operation would:
//   __hold_vault {"ms": N}      takes the vault mutex and keeps it for N milliseconds; answers once it
//                               holds it (after the holders before it in the queue), so the calls that
//                               follow find the vault busy. The runner exits only once it is released.

#include "tolvane/app/application.hpp"
#include "tolvane/common/async/race.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/hex.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/secret.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

using namespace tolvane;
using namespace tolvane::app;

namespace {

class HeadlessApp final : public AppHandle, public Dialogs {
public:
    void emit(std::string_view event) override { report("event", event); }
    Dialogs& dialogs() override { return *this; }
    void open_url(std::string_view url) override { report("openUrl", url); }
    void request_exit(int status) override {
        std::lock_guard lock(mutex_);
        exit_status_ = status;
    }
    std::optional<std::filesystem::path> open_file(const DialogRequest& request) override {
        return answer(request);
    }
    std::optional<std::filesystem::path> save_file(const DialogRequest& request) override {
        return answer(request);
    }

    void script(std::optional<std::filesystem::path> answer) { answers_.push_back(std::move(answer)); }
    std::optional<int> exit_status() {
        std::lock_guard lock(mutex_);
        return exit_status_;
    }

private:
    std::optional<std::filesystem::path> answer(const DialogRequest& request) {
        std::optional<std::filesystem::path> next;
        {
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                next = answers_.front();
                answers_.pop_front();
            }
        }
        report("dialog", request.title);
        return next;
    }

    void report(std::string_view kind, std::string_view text) {
        std::string line;
        json::Writer(line).begin_object().key(kind).string(text).end_object();
        std::lock_guard lock(mutex_);
        std::cerr << line << '\n' << std::flush;
    }

    std::mutex mutex_;
    std::deque<std::optional<std::filesystem::path>> answers_;
    std::optional<int> exit_status_;
};

// Reply lines may come from the run time's threads (calls that did not wait), so writing is serialized.
std::mutex output_mutex;

void write_line(const std::optional<std::string>& tag, std::string_view kind, std::string_view raw_value) {
    SecretString line;
    line.reserve(raw_value.size() + kind.size() + 16);
    line.append("{");
    if (tag) {
        line.append("\"tag\":");
        json::append_quoted(line, *tag);
        line.append(",");
    }
    line.append("\"");
    line.append(kind.data(), kind.size());
    line.append("\":");
    line.append(raw_value.data(), raw_value.size());
    line.append("}\n");
    std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void write_error(const std::optional<std::string>& tag, std::string_view sentence) {
    std::string quoted;
    json::append_quoted(quoted, sentence);
    write_line(tag, "err", quoted);
}

void write_outcome(const std::optional<std::string>& tag, const Outcome& outcome) {
    switch (outcome.kind()) {
    case Outcome::Kind::Json:
        write_line(tag, "ok", outcome.text());
        break;
    case Outcome::Kind::Error:
        write_error(tag, outcome.text());
        break;
    case Outcome::Kind::Bytes:
        write_line(tag, "bytes", "\"" + hex::encode(outcome.data()) + "\"");
        break;
    case Outcome::Kind::Terminal: // dispatch hands the runner the command's JSON instead
        write_error(tag, commands::kUnexpectedFailure);
        break;
    }
}

// A runner call in place of a window's doing; false when `name` is none.
bool run_window_call(Application& application, const std::optional<std::string>& tag, std::string_view name,
                     const json::Value& args) {
    if (name != "__focus")
        return false;
    json::ObjectReader reader(args, "Focus", {"focused"});
    application.window_focus_changed(reader.boolean("focused"));
    write_line(tag, "ok", "null");
    return true;
}

// The calls started without waiting that have not answered yet; the runner exits only once they have.
class Outstanding {
public:
    void started() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void ended() {
        std::lock_guard lock(mutex_);
        --count_;
        idle_.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

// Keeps the vault mutex for `duration` from the moment it is granted; `held` is told when it is.
boost::asio::awaitable<void> hold_vault_for(Bridge bridge, std::chrono::milliseconds duration,
                                            std::shared_ptr<std::promise<void>> held) {
    std::optional<Bridge::Guard> guard;
    try {
        guard = co_await bridge.guard();
    } catch (...) {
        held->set_exception(std::current_exception());
        co_return;
    }
    held->set_value();
    co_await async::sleep_for(duration);
}

void hold_vault(Application& application, Outstanding& outstanding, const std::optional<std::string>& tag,
                const json::Value& args) {
    json::ObjectReader reader(args, "Hold", {"ms"});
    const std::chrono::milliseconds duration(reader.u32("ms"));
    auto held = std::make_shared<std::promise<void>>();
    auto granted = held->get_future();
    outstanding.started();
    boost::asio::co_spawn(application.runtime().executor(),
                          hold_vault_for(application.bridge(), duration, std::move(held)),
                          [&outstanding](std::exception_ptr) { outstanding.ended(); });
    try {
        granted.get();
    } catch (...) {
        write_error(tag, "The vault could not be held");
        return;
    }
    write_line(tag, "ok", "null");
}

// One input line; a line that is not a call is answered with the reader's sentence.
void run_line(Application& application, Outstanding& outstanding, std::string& line) {
    json::Value call;
    std::optional<std::string> tag;
    try {
        call = json::parse(line, {json::Duplicates::LastWins});
        json::ObjectReader reader(call, "Call", {"cmd", "args", "tag", "nowait"});
        tag = reader.optional_string("tag");
        const bool nowait = reader.optional_bool("nowait").value_or(false);
        std::string name = reader.string("cmd");
        json::Value args = json::Value::object();
        if (reader.optional("args") != nullptr)
            args = std::move(call["args"]);
        if (run_window_call(application, tag, name, args)) {
            // answered by the runner itself
        } else if (name == "__hold_vault") {
            hold_vault(application, outstanding, tag, args);
        } else if (name == "__sleep") {
            json::ObjectReader sleep(args, "Sleep", {"ms"});
            std::this_thread::sleep_for(std::chrono::milliseconds(sleep.u32("ms")));
            write_line(tag, "ok", "null");
        } else if (nowait) {
            outstanding.started();
            application.dispatch(name, std::move(args), [tag, &outstanding](Outcome outcome) {
                write_outcome(tag, outcome);
                outstanding.ended();
            });
        } else {
            write_outcome(tag, application.call(name, std::move(args)));
        }
    } catch (const Error& e) {
        write_error(tag, e.what());
    }
    json::wipe(call);
}

// Lines of standard input, read past stdio: libc's buffer would keep what earlier lines carried (passwords,
// keys) until later reads happen to overwrite it. Here every byte read is wiped once its line is taken.
class InputLines {
public:
    bool next(std::string& line) {
        for (;;) {
            const auto newline = std::find(pending_.begin(), pending_.end(), '\n');
            if (newline != pending_.end()) {
                take(line, static_cast<std::size_t>(newline - pending_.begin()), 1);
                return true;
            }
            if (ended_) {
                if (pending_.empty())
                    return false;
                take(line, pending_.size(), 0);
                return true;
            }
            fill();
        }
    }

private:
    void take(std::string& line, std::size_t length, std::size_t separator) {
        line.assign(reinterpret_cast<const char*>(pending_.data()), length);
        SecretBytes rest(pending_.begin() + static_cast<std::ptrdiff_t>(length + separator), pending_.end());
        pending_.swap(rest); // the old buffer is wiped as `rest` goes
    }

    void fill() {
        unsigned char chunk[65536];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0) {
            ended_ = true;
            return;
        }
        pending_.insert(pending_.end(), chunk, chunk + n);
        secure_wipe(chunk, static_cast<std::size_t>(n));
    }

    SecretBytes pending_;
    bool ended_ = false;
};

int usage() {
    std::cerr << "usage: command-runner [--data-dir DIR] [--dialog-answer PATH | --dialog-cancel]...\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    auto app = std::make_shared<HeadlessApp>();
    ApplicationOptions options;
    options.app = app;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--data-dir" && i + 1 < argc)
            options.data_directory = std::filesystem::path(argv[++i]);
        else if (arg == "--dialog-answer" && i + 1 < argc)
            app->script(std::filesystem::path(argv[++i]));
        else if (arg == "--dialog-cancel")
            app->script(std::nullopt);
        else
            return usage();
    }

    std::unique_ptr<Application> application;
    try {
        application = Application::setup(std::move(options));
    } catch (const Error& e) {
        std::cerr << "Failed to setup app: error encountered during setup hook: " << e.what() << '\n';
        return 101;
    }

    Outstanding outstanding;
    InputLines input;
    std::string line;
    while (input.next(line)) {
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            run_line(*application, outstanding, line);
        wipe_string(line);
        if (auto status = app->exit_status()) {
            outstanding.wait_idle();
            return *status;
        }
    }
    outstanding.wait_idle();
    return 0;
}
