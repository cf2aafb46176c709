#include "tolvane/app/core/generated_configuration.hpp"

#include "tolvane/app/core/build_identity.hpp"
#include "tolvane/common/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tolvane::app {

std::string SemanticVersion::text() const {
    return format("{}.{}.{}", major, minor, patch);
}

const json::Value* GeneratedConfiguration::plugin_section(std::string_view name) const {
    auto it = plugin_sections.find(name);
    return it == plugin_sections.end() ? nullptr : &it->second;
}

SemanticVersion parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), *parts[i]);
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
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        throw Error(format("invalid development server URL `{}`", url));
}

// The page's own origin and the command bridge need no plain-HTTP source: commands travel through the web
// view's message handler, so connect-src carries none.
constexpr char kProductionPolicy[] = "default-src 'self'; script-src 'self'; style-src 'self' "
                                     "'unsafe-inline'; font-src 'self'; connect-src ipc:";

} // namespace

const GeneratedConfiguration& default_configuration() {
    static const GeneratedConfiguration config = build_generated_configuration();
    return config;
}

GeneratedConfiguration build_generated_configuration() {
    GeneratedConfiguration c;
    c.product_name = "Tolvane SSH";
    c.version = parse_semantic_version(kVersionText);
    c.identifier = kApplicationId;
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
    c.development_policy = c.production_policy + " http://127.0.0.1:1420 ws://127.0.0.1:1420";
    c.interface_build_folder = "../dist";
    for (const char* command :
         {"clipboard_read_text", "clipboard_write_text", "event_listen", "event_unlisten", "window_destroy"})
        c.grants.push_back(ShellGrant{command, "main", true});
    c.default_icon = draw_application_icon(512);
    return c;
}

namespace {

struct Rgba {
    std::uint8_t r, g, b, a;
};

// Coverage of a rounded rectangle at pixel centre (x, y), antialiased over one pixel. Away from the
// corners the distance is along one axis, exactly what the hypotenuse would give.
double rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double radius) {
    double dx = x - std::clamp(x, x0 + radius, x1 - radius);
    double dy = y - std::clamp(y, y0 + radius, y1 - radius);
    double distance = dx == 0 ? std::abs(dy) : dy == 0 ? std::abs(dx) : std::hypot(dx, dy);
    return std::clamp(0.5 - (distance - radius), 0.0, 1.0);
}

// A thick segment from (ax, ay) to (bx, by) with round caps, and the box outside which it covers nothing.
struct Stroke {
    double ax, ay, bx, by, half_width;

    bool near(double x, double y) const {
        // A pixel further than one pixel beyond the stroke's edge has no coverage.
        double reach = half_width + 1;
        return x >= std::min(ax, bx) - reach && x <= std::max(ax, bx) + reach &&
               y >= std::min(ay, by) - reach && y <= std::max(ay, by) + reach;
    }

    double coverage(double x, double y) const {
        if (!near(x, y))
            return 0;
        double dx = bx - ax, dy = by - ay;
        double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
        double d = std::hypot(x - (ax + t * dx), y - (ay + t * dy)) - half_width;
        return std::clamp(0.5 - d, 0.0, 1.0);
    }
};

// Nothing covered leaves the pixel as it is, and an opaque colour fully covering it replaces it: both
// what the blend below computes, without its arithmetic for most of the icon's pixels.
void blend(std::uint8_t* px, Rgba c, double coverage) {
    if (coverage <= 0)
        return;
    if (coverage >= 1 && c.a == 0xff) {
        px[0] = c.r;
        px[1] = c.g;
        px[2] = c.b;
        px[3] = 0xff;
        return;
    }
    double a = coverage * c.a / 255.0;
    double base = px[3] / 255.0;
    double out = a + base * (1 - a);
    if (out <= 0)
        return;
    const std::uint8_t src[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i)
        px[i] = static_cast<std::uint8_t>(std::lround((src[i] * a + px[i] * base * (1 - a)) / out));
    px[3] = static_cast<std::uint8_t>(std::lround(out * 255));
}

} // namespace

RgbaImage draw_application_icon(int size) {
    RgbaImage img{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
    const double s = size / 512.0;
    const Rgba tile{0x17, 0x1b, 0x23, 0xff}, ink{0xe8, 0xec, 0xf2, 0xff}, accent{0x5e, 0xb3, 0x9b, 0xff};
    const Stroke chevron_top{150 * s, 180 * s, 240 * s, 256 * s, 22 * s};
    const Stroke chevron_bottom{240 * s, 256 * s, 150 * s, 332 * s, 22 * s};
    const Stroke prompt{280 * s, 340 * s, 370 * s, 340 * s, 22 * s};
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            std::uint8_t* px = &img.pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            double fx = x + 0.5, fy = y + 0.5;
            blend(px, tile, rounded_rect(fx, fy, 32 * s, 32 * s, 480 * s, 480 * s, 96 * s));
            blend(px, ink, std::max(chevron_top.coverage(fx, fy), chevron_bottom.coverage(fx, fy)));
            blend(px, accent, prompt.coverage(fx, fy));
        }
    }
    return img;
}

} // namespace tolvane::app
