#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

// The one error type of the system: a chain of context sentences, outermost first. `what()` is the
// outermost sentence, which is all a command ever shows the user.
class Error : public std::exception {
public:
    explicit Error(std::string sentence) { chain_.push_back(std::move(sentence)); }

    // Wraps `cause` in an outer sentence, keeping the cause's chain behind it.
    Error(std::string outer, const Error& cause) {
        chain_.reserve(cause.chain_.size() + 1);
        chain_.push_back(std::move(outer));
        chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
    }

    const char* what() const noexcept override { return chain_.front().c_str(); }
    const std::string& sentence() const noexcept { return chain_.front(); }
    const std::vector<std::string>& chain() const noexcept { return chain_; }

    // The innermost sentence: the original cause.
    const std::string& root_cause() const noexcept { return chain_.back(); }

    // "outer: inner: ..." for developer tools and test failure output; never shown to the user.
    std::string full() const {
        std::string out;
        for (const auto& s : chain_) {
            if (!out.empty())
                out += ": ";
            out += s;
        }
        return out;
    }

private:
    std::vector<std::string> chain_;
};

// Runs `f`; an `Error` escaping it is wrapped in `outer`. Other exceptions pass unchanged.
template <class F> decltype(auto) with_context(const std::string& outer, F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const Error& e) {
        throw Error(outer, e);
    }
}

} // namespace tolvane
