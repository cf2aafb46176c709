/*
 * Assembles the application's built-in configuration from constants and checks the parts that are
 * parsed. build_generated_configuration makes a fresh value on each call, while
 * default_configuration keeps one for the whole process. A malformed version or development server
 * URL throws, so no half-checked configuration is returned.
 */
#include "tolvane/app/core/generated_configuration.hpp"

#include "tolvane/app/core/build_identity.hpp"
#include "tolvane/common/format.hpp"

#include <charconv>

namespace tolvane::app {

std::string SemanticVersion::text() const {
    return format("{}.{}.{}", major, minor, patch);
}

// Returns null when the section is absent; otherwise the pointer leads into this object's map and
// lasts no longer than the entry.
const json::Value* GeneratedConfiguration::plugin_section(std::string_view name) const {
    auto it = plugin_sections.find(name);
    return it == plugin_sections.end() ? nullptr : &it->second;
}

// Accepts exactly three dot-separated numbers: "1.20.3" passes, while "1.2", "1.2.3-beta" and
// "01.2.3" throw. A number too large for 64 bits throws as well.
SemanticVersion parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *parts[i]);
        // A lone zero is allowed: in "0.4.1" one digit is read, but in "04.1.0" two are, and the
        // first is 0.
        bool leading_zero = rest.size() > 1 && rest[0] == '0' && end - rest.data() > 1;
        if (ec != std::errc() || end == rest.data() || leading_zero)
            throw Error(format("invalid version `{}`", text));
        rest.remove_prefix(end - rest.data());
        if (i < 2) {
            if (rest.empty() || rest.front() != '.')
                throw Error(format("invalid version `{}`", text));
            rest.remove_prefix(1);
        }
    }
    if (!rest.empty())
        throw Error(format("invalid version `{}`", text));
    return v;
}

namespace {

// The development server must be a loopback HTTP origin with a port; anything else is a build fault.
void check_development_server(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix) || !url.ends_with("/"))
        throw Error(format("invalid development server URL `{}`", url));
    std::string_view port = url.substr(prefix.size(), url.size() - prefix.size() - 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Comparing end refuses trailing text, such as a path after the port.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        throw Error(format("invalid development server URL `{}`", url));
}

// The page's own origin and the command bridge need no plain-HTTP source: commands travel through the web
// view's message handler, so connect-src carries none.
constexpr char kProductionPolicy[] = "default-src 'self'; script-src 'self'; style-src 'self' "
                                     "'unsafe-inline'; font-src 'self'; connect-src ipc:";

} // namespace

// Built on first use, once even with several threads; if building throws, the next call tries
// again.
const GeneratedConfiguration& default_configuration() {
    static const GeneratedConfiguration config = build_generated_configuration();
    return config;
}

GeneratedConfiguration build_generated_configuration() {
    GeneratedConfiguration c;
    c.product_name = "Tolvane SSH";
    c.version = parse_semantic_version(kVersionText);
    c.identifier = kApplicationId;
    // Copies the name and version, so both must be set before this line.
    c.package = PackageIdentity{c.product_name, c.version, "", "", "pellmora-app"};
    c.main_window = WindowSpec{.label = "main",
                               .content = "index.html",
                               .title = c.product_name,
                               .width = 1320,
                               .height = 840,
                               .min_width = 360,
                               .min_height = 520};
    c.production_policy = kProductionPolicy;
    c.development_server = "http://127.0.0.1:1420/";
    check_development_server(c.development_server);
    // connect-src is the last directive of the production policy, so sources appended at the end
    // extend it. The port must match development_server.
    c.development_policy = c.production_policy + " http://127.0.0.1:1420 ws://127.0.0.1:1420";
    c.interface_build_folder = "../dist";
    for (const char* command :
         {"clipboard_read_text", "clipboard_write_text", "event_listen", "event_unlisten", "window_destroy"})
        c.grants.push_back(ShellGrant{command, "main", true});
    // Takes the last icon, so the list must not be empty.
    c.default_icon = application_icons().back();
    return c;
}

} // namespace tolvane::app
