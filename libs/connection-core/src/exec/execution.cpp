#include "tolvane/connection_core/exec/execution.hpp"

#include "tolvane/common/error.hpp"
#include "tolvane/common/text.hpp"

namespace tolvane::connection_core::exec {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// How many continuation bytes a lead byte takes, and the range its first one must fall in (the second
// and third are always 0x80..0xBF). Zero for a byte that cannot start a sequence.
struct Lead {
    int continuations;
    unsigned char low, high;
};
Lead lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF)
        return {1, 0x80, 0xBF};
    if (b == 0xE0)
        return {2, 0xA0, 0xBF};
    if (b == 0xED)
        return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF)
        return {2, 0x80, 0xBF};
    if (b == 0xF0)
        return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3)
        return {3, 0x80, 0xBF};
    if (b == 0xF4)
        return {3, 0x80, 0x8F};
    return {0, 0, 0};
}

} // namespace

// Each maximal ill-formed subpart becomes one U+FFFD, the way the Unicode standard recommends.
std::string decode_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++pos;
            continue;
        }
        auto lead = lead_of(b);
        std::size_t end = pos + 1;
        int taken = 0;
        while (taken < lead.continuations && end < s.size()) {
            auto c = static_cast<unsigned char>(s[end]);
            auto low = taken == 0 ? lead.low : 0x80;
            auto high = taken == 0 ? lead.high : 0xBF;
            if (c < low || c > high)
                break;
            ++end;
            ++taken;
        }
        if (lead.continuations > 0 && taken == lead.continuations)
            out.append(s.substr(pos, end - pos));
        else
            out.append(kReplacement);
        pos = end;
    }
    return out;
}

std::string to_json(const Execution& e) {
    std::string out;
    json::Writer writer(out);
    write(writer, e);
    return out;
}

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

void check_command(std::string_view command) {
    if (text::trim_white_space(command).empty() || command.size() > kMaxCommandBytes ||
        command.find('\0') != std::string_view::npos)
        throw Error("Invalid command");
}

void check_timeout(std::chrono::nanoseconds timeout) {
    if (timeout > std::chrono::nanoseconds(kMaxTimeout))
        throw Error("Command timeout exceeds limit");
}

} // namespace tolvane::connection_core::exec
