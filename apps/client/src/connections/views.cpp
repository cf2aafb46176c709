// The JSON forms of the connection manager's rows and of the quick connection target.

#include "slots.hpp"
#include "tolvane/app/connections/connections.hpp"
#include "tolvane/common/json_fields.hpp"

#include <array>

namespace tolvane::app {

namespace {

constexpr std::array kStatuses{kConnecting, kHostKey, kConnected, kFailed, kClosed};
constexpr json::Words kSessionStatus{"SessionStatus", kStatuses};

// The slot rows as the interface reads them.
struct ViewSchema {
    static constexpr auto shape(std::type_identity<Prompt>) {
        using json::Field;
        return json::shape("struct Prompt", Field{"algorithm", &Prompt::algorithm},
                           Field{"fingerprint", &Prompt::fingerprint}, Field{"previous", &Prompt::previous});
    }
    static constexpr auto shape(std::type_identity<View>) {
        using json::Field;
        return json::shape("struct View", Field{"id", &View::id}, Field{"hostId", &View::host_id},
                           Field{"label", &View::label}, Field{"address", &View::address},
                           Field{"username", &View::username}, Field{"port", &View::port},
                           Field{"status", &View::status}.as_words(kSessionStatus),
                           Field{"error", &View::error}, Field{"prompt", &View::prompt});
    }
    static constexpr std::string_view page_name(std::type_identity<Prompt>) { return "HostKeyPrompt"; }
    static constexpr std::string_view page_name(std::type_identity<View>) { return "SessionView"; }
};

} // namespace

void write(json::Writer& out, const View& view) {
    json::write_record<ViewSchema>(out, view);
}

json::PageRecord page_record(std::type_identity<View>) {
    return json::PageRecord::of<ViewSchema, View>();
}

std::string to_json(const std::vector<View>& views) {
    std::string text;
    json::Writer out(text);
    out.begin_array();
    for (const auto& view : views)
        write(out, view);
    out.end_array();
    return text;
}

namespace {

// A quick connection's target: an object whose keys are all checked before its fields are read in list
// order, or the array of its three values.
struct TargetSchema {
    static constexpr json::Reading reading(std::type_identity<QuickTarget>) {
        return {.keys_first = true, .sequence = true};
    }
    static constexpr auto shape(std::type_identity<QuickTarget>) {
        using json::Field;
        return json::shape("struct QuickTarget", Field{"address", &QuickTarget::address},
                           Field{"port", &QuickTarget::port}, Field{"username", &QuickTarget::username});
    }
};

} // namespace

QuickTarget QuickTarget::read(const json::Value& value) {
    return json::read_record<TargetSchema, QuickTarget>(value);
}

json::PageRecord page_record(std::type_identity<QuickTarget>) {
    return json::PageRecord::of<TargetSchema, QuickTarget>();
}

} // namespace tolvane::app
