// The JSON forms of the connection manager's rows and of the quick connection target.

#include "tolvane/app/connections/connections.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

namespace tolvane::app {

namespace {

void write_prompt(json::Writer& out, const Prompt& prompt) {
    out.begin_object()
        .key("algorithm")
        .string(prompt.algorithm)
        .key("fingerprint")
        .string(prompt.fingerprint)
        .key("previous")
        .begin_array();
    for (const auto& known : prompt.previous)
        out.string(known);
    out.end_array().end_object();
}

} // namespace

void write(json::Writer& out, const View& view) {
    out.begin_object()
        .key("id")
        .string(view.id)
        .key("hostId")
        .string(view.host_id)
        .key("label")
        .string(view.label)
        .key("address")
        .string(view.address)
        .key("username")
        .string(view.username)
        .key("port")
        .unsigned_int(view.port)
        .key("status")
        .string(view.status)
        .key("error")
        .optional_string(view.error)
        .key("prompt");
    if (view.prompt)
        write_prompt(out, *view.prompt);
    else
        out.null();
    out.end_object();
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

QuickTarget QuickTarget::read(const json::Value& value) {
    if (value.is_array()) {
        const auto& items = value.get_ref<const json::Value::array_t&>();
        if (items.size() != 3)
            throw Error(
                format("invalid length {}, expected struct QuickTarget with 3 elements", items.size()));
        return QuickTarget{json::read_string(items[0]), json::read_u16(items[1]),
                           json::read_string(items[2])};
    }
    json::ObjectReader reader(value, "QuickTarget", {"address", "port", "username"});
    return QuickTarget{reader.string("address"), reader.u16("port"), reader.string("username")};
}

} // namespace tolvane::app
