/*
 * Converts an Execution to and from JSON and checks a command and its timeout before a run.
 * Reading accepts an array by position or an object by key, and a wrong shape ends in an Error.
 * The two checks return nothing and throw when a limit is broken, so they have to come before any
 * work on the channel.
 */
#include "tolvane/connection_core/exec/execution.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

namespace tolvane::connection_core::exec {

std::string decode_lossy(std::string_view s) {
    return text::lossy_utf8(s, text::Replacement::each_maximal_subpart);
}

std::string to_json(const Execution& e) {
    std::string out;
    json::Writer writer(out);
    write(writer, e);
    return out;
}

// An array needs all five places, with null for an unknown exit status. In an object "exitStatus"
// may be null or absent, while the other four keys are required and further keys are ignored.
Execution execution_from_json(const json::Value& value) {
    Execution e;
    if (value.is_array()) {
        const auto& items = json::read_array(value);
        if (items.size() != 5)
            throw Error("invalid length " + std::to_string(items.size()) +
                        ", expected struct Execution with 5 elements");
        e.state = json::read_string(items[0]);
        e.stdout_text = json::read_string(items[1]);
        e.stderr_text = json::read_string(items[2]);
        if (!items[3].is_null())
            e.exit_status = json::read_u32(items[3]);
        e.truncated = json::read_bool(items[4]);
        return e;
    }
    if (!value.is_object())
        json::fail_invalid_type(value, "struct Execution");
    auto field = [&](const char* key) -> const json::Value* {
        auto it = value.find(key);
        return it == value.end() ? nullptr : &*it;
    };
    auto required = [&](const char* key) -> const json::Value& {
        if (auto* v = field(key))
            return *v;
        throw Error(std::string("missing field `") + key + "`");
    };
    e.state = json::read_string(required("state"));
    e.stdout_text = json::read_string(required("stdout"));
    e.stderr_text = json::read_string(required("stderr"));
    if (auto* status = field("exitStatus"); status && !status->is_null())
        e.exit_status = json::read_u32(*status);
    e.truncated = json::read_bool(required("truncated"));
    return e;
}

// Trimming serves only the emptiness test: "  " is refused, but " ls" passes and is not changed.
// The size limit counts bytes, surrounding spaces included.
void check_command(std::string_view command) {
    if (text::trim_white_space(command).empty() || command.size() > kMaxCommandBytes ||
        command.find('\0') != std::string_view::npos)
        throw Error("Invalid command");
}

// Only the upper limit is checked; execute itself raises a negative timeout to zero.
void check_timeout(std::chrono::nanoseconds timeout) {
    if (timeout > std::chrono::nanoseconds(kMaxTimeout))
        throw Error("Command timeout exceeds limit");
}

} // namespace tolvane::connection_core::exec
