#pragma once

#include "tolvane/common/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

// The configuration compiled into the program: identity, the one window, the content security policies,
// the development server, the page's grants for the shell's own commands, the optional sections read at
// run time and the default window icon. Built once at start-up; read-only afterwards.
namespace tolvane::app {

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string text() const;
};

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowSpec {
    std::string label;
    std::string content; // a path of the embedded interface
    std::string title;
    int width = 0, height = 0;         // initial inner size, logical pixels
    int min_width = 0, min_height = 0; // minimum inner size
    bool resizable = true, decorations = true, visible = true, focus = true;
    bool file_drop_handling = true; // files dropped on the window never reach the page as a navigation
};

struct ShellGrant {
    std::string command;        // the shell command, without its "shell:" prefix
    std::string window_pattern; // "main"
    bool local_origin_only = true;
};

// The application icon at one size: a PNG file rendered from packaging/icon.svg at build time.
struct IconFile {
    int size = 0; // width and height, pixels
    std::span<const std::uint8_t> png;
};

struct GeneratedConfiguration {
    std::string product_name;
    SemanticVersion version;
    std::string identifier;
    PackageIdentity package;
    WindowSpec main_window;
    std::string production_policy;
    std::string development_policy;
    std::string development_server; // debug builds only, and only when asked for explicitly
    std::string interface_build_folder;
    std::map<std::string, json::Value, std::less<>> plugin_sections;
    std::vector<ShellGrant> grants;
    IconFile default_icon; // 512 × 512

    // A configured section by name, or nullptr.
    const json::Value* plugin_section(std::string_view name) const;
};

// Builds the record; throws tolvane::Error when a constant does not parse (never in a correct build).
GeneratedConfiguration build_generated_configuration();

// One record per process for users that do not build their own (the headless command runner, tests).
const GeneratedConfiguration& default_configuration();

SemanticVersion parse_semantic_version(std::string_view text);

// The application icon at every size rendered, smallest first.
std::span<const IconFile> application_icons();

} // namespace tolvane::app
