/*
 * Answers which parts of the shared state a context carries, names those parts, and turns a
 * command's failure into text. An Error gives its own sentence; any other exception becomes one
 * fixed text, so its details are not passed on.
 */
#include "tolvane/app/core/commands.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

#include <algorithm>

namespace tolvane::app {

bool Context::has(State state) const noexcept {
    switch (state) {
    case State::Bridge:
        return bridge != nullptr;
    case State::Connections:
        return connections != nullptr;
    case State::Lifecycle:
        return lifecycle != nullptr;
    case State::App:
        return app != nullptr;
    case State::Agent:
        return agent != nullptr;
    case State::Ai:
        return ai != nullptr;
    }
    // Reached only by a value outside the enumerators; without a default case the compiler can
    // point out a missing one.
    return false;
}

std::string_view state_name(State state) noexcept {
    switch (state) {
    case State::Bridge:
        return "bridge";
    case State::Connections:
        return "connections";
    case State::Lifecycle:
        return "lifecycle";
    case State::App:
        return "app";
    case State::Agent:
        return "agent";
    case State::Ai:
        return "ai";
    }
    return "unknown";
}

namespace commands {

std::string error(const std::exception& failure) {
    if (const auto* e = dynamic_cast<const Error*>(&failure))
        return e->sentence();
    return std::string(kUnexpectedFailure);
}

// An exception_ptr shows its type only when rethrown. It must not be null.
std::string error(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return error(e);
    } catch (...) {
        return std::string(kUnexpectedFailure);
    }
}

std::string not_found(std::string_view name) {
    return format("Command {} not found", name);
}

} // namespace commands

} // namespace tolvane::app
