#pragma once

#include "tolvane/common/secret.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane::app {

// The one outcome of a command call: a compact JSON text, raw bytes, or an error sentence. JSON replies
// may carry secrets (a new recovery key, editor drafts), so their text wipes itself when released; whoever
// copies it further (the shell's bridge) wipes its copies too.
class Outcome {
public:
    enum class Kind { Json, Bytes, Error };

    static Outcome json(SecretString compact) { return Outcome(Kind::Json, std::move(compact), {}); }
    static Outcome null() { return json(SecretString("null")); }
    static Outcome bytes(std::vector<unsigned char> data) {
        return Outcome(Kind::Bytes, {}, std::move(data));
    }
    static Outcome error(std::string sentence) {
        return Outcome(Kind::Error, SecretString(std::string_view(sentence)), {});
    }

    Kind kind() const noexcept { return kind_; }
    bool ok() const noexcept { return kind_ != Kind::Error; }
    // The JSON text (Kind::Json) or the error sentence (Kind::Error).
    std::string_view text() const noexcept { return text_.view(); }
    const std::vector<unsigned char>& data() const noexcept { return bytes_; }
    std::vector<unsigned char>& data() noexcept { return bytes_; }

private:
    Outcome(Kind kind, SecretString text, std::vector<unsigned char> bytes)
        : kind_(kind)
        , text_(std::move(text))
        , bytes_(std::move(bytes)) {}

    Kind kind_;
    SecretString text_;
    std::vector<unsigned char> bytes_;
};

// Takes the outcome of one call; called exactly once, from whichever thread finished the call.
using Responder = std::function<void(Outcome)>;

} // namespace tolvane::app
