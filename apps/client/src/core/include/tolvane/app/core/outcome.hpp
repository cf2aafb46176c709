#pragma once

#include "tolvane/common/secret.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::app {

// A terminal's events as the long poll gave them (connections/terminal.hpp).
struct TerminalEvents;

// The one outcome of a command call: a compact JSON text, raw bytes, terminal events, or an error sentence.
// JSON replies may carry secrets (a new recovery key, editor drafts), so their text wipes itself when
// released; whoever copies it further (the shell's bridge) wipes its copies too. Terminal events stay
// events until the caller picks their encoding: the page's bridge writes its own compact form straight
// from their bytes, every other caller gets the command's JSON.
class Outcome {
public:
    enum class Kind { Json, Bytes, Error, Terminal };

    static Outcome json(SecretString compact) { return Outcome(Kind::Json, std::move(compact), {}); }
    static Outcome null() { return json(SecretString("null")); }
    static Outcome bytes(std::vector<unsigned char> data) {
        return Outcome(Kind::Bytes, {}, std::move(data));
    }
    static Outcome error(std::string sentence) {
        return Outcome(Kind::Error, SecretString(std::string_view(sentence)), {});
    }
    static Outcome terminal(std::shared_ptr<const TerminalEvents> events) {
        Outcome out(Kind::Terminal, {}, {});
        out.events_ = std::move(events);
        return out;
    }

    Kind kind() const noexcept { return kind_; }
    bool ok() const noexcept { return kind_ != Kind::Error; }
    // The JSON text (Kind::Json) or the error sentence (Kind::Error).
    std::string_view text() const noexcept { return text_.view(); }
    const std::vector<unsigned char>& data() const noexcept { return bytes_; }
    std::vector<unsigned char>& data() noexcept { return bytes_; }
    // Kind::Terminal.
    const TerminalEvents& events() const noexcept { return *events_; }

private:
    Outcome(Kind kind, SecretString text, std::vector<unsigned char> bytes)
        : kind_(kind)
        , text_(std::move(text))
        , bytes_(std::move(bytes)) {}

    Kind kind_;
    SecretString text_;
    std::vector<unsigned char> bytes_;
    std::shared_ptr<const TerminalEvents> events_;
};

// Takes the outcome of one call; called exactly once, from whichever thread finished the call.
using Responder = std::function<void(Outcome)>;

} // namespace tolvane::app
