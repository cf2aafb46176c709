/*
 * Reads the configuration text in one pass into pattern lists, directives and aliases, then
 * resolves each alias against all the directives to make one preview row. Resolution waits for the
 * end of the text because a later block such as "Host *" also applies to aliases named earlier.
 * Malformed lines and exceeded limits throw and end the import, while an unsupported setting
 * blocks just the rows it applies to. Finished rows go through entry, which validates them and
 * tidies their warnings.
 */
#include "portable_openssh.hpp"

#include "portable_glob.hpp"
#include "tolvane/common/error.hpp"
#include "tolvane/common/format.hpp"

#include <optional>
#include <set>
#include <string>

// A small read-only subset of the OpenSSH client configuration: Host blocks with literal aliases, and of
// the directives only HostName, User and Port. Anything that could make the client run or fetch something
// (Match, Include) refuses the whole text; every other directive blocks the rows it applies to, so no
// setting is dropped silently. Tokens and environment references are never expanded.
namespace tolvane::vault::portable {

namespace {

using records::Host;
using records::Text;

constexpr std::size_t kMaxConfigBytes = 262'144;
constexpr std::size_t kMaxLines = 2048;
constexpr std::size_t kMaxLineBytes = 4096;
// The keyword counts as a word, which leaves room for 32 arguments.
constexpr std::size_t kMaxWords = 33;
constexpr std::size_t kMaxPatternBytes = 128;
static_assert(kMaxPatternBytes <= kMaxLinearPieceBytes, "every Host pattern is matched in linear time");
constexpr std::size_t kMaxAliases = 256;

constexpr std::string_view kIdentityFileWarning =
    "IdentityFile paths are not read. Select a saved identity or import the key yourself before connecting.";
constexpr std::string_view kNoUserWarning = "No User value: choose a username before connecting.";

// A directive with the Host pattern list in force at its line (an index into Config::pattern_lists).
struct Directive {
    // An index stays valid when pattern_lists grows and moves its elements; a pointer would not.
    std::size_t patterns = 0;
    std::string keyword;
    std::vector<std::string> arguments;
    std::size_t line = 0;
};

struct Config {
    // Entry 0 is the implicit "*" in force before the first Host line.
    std::vector<std::vector<std::string>> pattern_lists{{"*"}};
    std::vector<Directive> directives;
    std::set<std::string> aliases; // byte order: the row order
};

bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
}

char lower_ascii(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t skip_blanks(std::string_view line, std::size_t pos) noexcept {
    while (pos < line.size() && is_blank(line[pos]))
        ++pos;
    return pos;
}

// Splits what follows the keyword into arguments: quotes group (and may yield an empty argument),
// backslash escapes a quote, a backslash or (outside quotes) a space, and "#" where no argument has
// started ends the line.
std::vector<std::string> split_arguments(std::string_view rest) {
    std::vector<std::string> arguments;
    std::string current;
    bool started = false;
    char quote = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '\\') {
            const char next = i + 1 < rest.size() ? rest[i + 1] : '\0';
            // Before any other character, or at the end of the line, the backslash is kept as
            // text, so C:\dir comes through unchanged.
            const bool escapes = i + 1 < rest.size() &&
                                 (next == '"' || next == '\'' || next == '\\' || (next == ' ' && !quote));
            current.push_back(escapes ? next : c);
            started = true;
            i += escapes ? 1 : 0;
        } else if (quote) {
            if (c == quote)
                quote = 0;
            else
                current.push_back(c);
        } else if (is_blank(c)) {
            // The flag, not the length of current, decides whether there is an argument. That is
            // how "" yields an empty one while a run of blanks yields none.
            if (started)
                arguments.push_back(std::exchange(current, {}));
            started = false;
        } else if (c == '"' || c == '\'') {
            quote = c;
            started = true;
        } else if (c == '#' && !started) {
            break;
        } else {
            current.push_back(c);
            started = true;
        }
    }
    if (quote)
        throw Error("Unclosed quote");
    if (started)
        arguments.push_back(std::move(current));
    return arguments;
}

bool is_ascii(std::string_view s) noexcept {
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

bool is_literal_alias(std::string_view pattern) noexcept {
    return pattern.find_first_of("*?") == std::string_view::npos && !pattern.starts_with('!');
}

// Starts a new block. An alias named on several Host lines is stored once and gives one row, to
// which all the matching blocks apply.
void read_host_line(Config& config, std::vector<std::string> patterns, std::size_t number) {
    for (const auto& pattern : patterns) {
        // The length includes a leading "!", and negated and wildcard patterns are checked as
        // well, since all of them are matched later.
        if (!is_ascii(pattern) || pattern.size() > kMaxPatternBytes)
            throw Error(format("Line {}: invalid Host pattern", number));
        if (is_literal_alias(pattern))
            config.aliases.insert(pattern);
    }
    if (config.aliases.size() > kMaxAliases)
        throw Error("OpenSSH import exceeds 256 aliases");
    // From here on, directives refer to this list until the next Host line adds another.
    config.pattern_lists.push_back(std::move(patterns));
}

void read_line(Config& config, std::string_view line, std::size_t number) {
    std::size_t pos = skip_blanks(line, 0);
    if (pos == line.size() || line[pos] == '#')
        return;
    std::string keyword;
    // Keyword and value may be parted by blanks, one "=" or both: "Port 22", "Port=22" and "Port =
    // 22" all give the keyword "port" and the argument "22".
    for (; pos < line.size() && !is_blank(line[pos]) && line[pos] != '='; ++pos)
        keyword.push_back(lower_ascii(line[pos]));
    pos = skip_blanks(line, pos);
    if (pos < line.size() && line[pos] == '=')
        pos = skip_blanks(line, pos + 1);

    auto arguments = with_context(format("Line {}", number), [&] {
        auto words = split_arguments(line.substr(pos));
        if (words.size() + 1 > kMaxWords)
            throw Error("Too many arguments on one line");
        return words;
    });

    // Tested before the check for a missing value, so a bare Match or Include is reported as
    // unsupported too.
    if (keyword == "match" || keyword == "include")
        throw Error(format("Line {}: {} is unsupported; provide a flattened config without conditional "
                           "commands or included files",
                           number, keyword));
    if (arguments.empty())
        throw Error(format("Line {}: missing value", number));
    if (keyword == "host") {
        read_host_line(config, std::move(arguments), number);
        return;
    }
    // The last list is the one in force. Before any Host line that is entry 0, so such directives
    // apply to every alias.
    config.directives.push_back(
        Directive{config.pattern_lists.size() - 1, std::move(keyword), std::move(arguments), number});
}

Config read_config(std::string_view source) {
    Config config;
    std::size_t number = 0;
    std::size_t start = 0;
    // A line feed at the very end does not open another line, and an empty source has no lines at
    // all.
    while (start < source.size()) {
        std::size_t end = source.find('\n', start);
        std::string_view line = source.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? source.size() : end + 1;
        // A carriage return is dropped only as part of a CR LF pair; on a last line without a line
        // feed it stays in the text.
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (number == kMaxLines || line.size() > kMaxLineBytes)
            throw Error("OpenSSH line limit exceeded");
        read_line(config, line, ++number);
    }
    return config;
}

// A negated pattern that matches excludes the alias even when a positive one matches too.
bool list_applies(const std::vector<std::string>& patterns, std::string_view alias) noexcept {
    bool positive = false;
    for (const auto& pattern : patterns) {
        if (pattern.starts_with('!')) {
            // The scan goes on after a positive match because a later negation can still exclude
            // the alias: "* !bastion" applies to web but not to bastion. A list with only negated
            // patterns applies to nothing.
            if (glob_matches(std::string_view(pattern).substr(1), alias))
                return false;
        } else if (!positive) {
            positive = glob_matches(pattern, alias);
        }
    }
    return positive;
}

// Digits with an optional leading "+", 1 to 65535; leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view value) noexcept {
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    std::uint32_t port = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after every digit keeps port at 65535 or less before the next multiplication, so
        // even a very long number cannot overflow 32 bits. "+0022" gives 22, and 65536 is refused.
        if (port > 65535)
            return std::nullopt;
    }
    if (port == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

bool has_substitution(std::string_view s) noexcept {
    return s.find_first_of("%$") != std::string_view::npos;
}

// What the applying directives say about one alias, in file order; the first value of each wins.
struct Settings {
    std::optional<std::string> hostname;
    std::optional<std::string> user;
    std::optional<std::string> port;
    std::vector<std::string> warnings;
    std::optional<std::string> blocked;
};

Settings collect(const Config& config, const std::string& alias) {
    // Each Host line's patterns are matched against the alias once, however many directives follow it.
    std::vector<signed char> applies(config.pattern_lists.size(), -1);
    Settings settings;
    for (const Directive& d : config.directives) {
        // -1 means not matched yet, 0 that the block does not apply, 1 that it does. The reference
        // stores the answer for later directives of the same block.
        signed char& cached = applies[d.patterns];
        if (cached < 0)
            cached = list_applies(config.pattern_lists[d.patterns], alias) ? 1 : 0;
        if (cached == 0)
            continue;
        std::optional<std::string>* value = d.keyword == "hostname" ? &settings.hostname
                                            : d.keyword == "user"   ? &settings.user
                                            : d.keyword == "port"   ? &settings.port
                                                                    : nullptr;
        if (value != nullptr) {
            // Checked even when an earlier value has already won, but only for directives that
            // apply to some alias. It ends the whole import, not just this row.
            if (d.arguments.size() != 1)
                throw Error(format("Line {}: {} needs one argument", d.line, d.keyword));
            // Order in the file decides: with "User ops" under "Host web" and "User root" under a
            // later "Host *", web gets ops and the other aliases get root.
            if (!*value)
                *value = d.arguments.front();
        } else if (d.keyword == "identityfile") {
            // Added once per directive; entry removes the repeats.
            settings.warnings.emplace_back(kIdentityFileWarning);
        } else if (!settings.blocked) {
            settings.blocked = format(
                "Line {}: unsupported directive {}; this host cannot be imported safely", d.line, d.keyword);
        }
    }
    return settings;
}

Entry alias_entry(const Config& config, const std::string& alias, std::size_t index) {
    Settings settings = collect(config, alias);
    Host host;
    host.label = Text(alias);
    // Without a HostName the alias itself is the address to connect to.
    host.address = Text(settings.hostname ? *settings.hostname : alias);
    host.username = Text(settings.user ? *settings.user : std::string());
    // An alias used as the address is checked too. A reason found by collect is kept, because it
    // names the line to look at.
    if (!settings.blocked &&
        (has_substitution(host.address.view()) || has_substitution(host.username.view())))
        settings.blocked = "Token and environment substitutions are unsupported";
    if (!settings.port) {
        host.port = 22;
    } else {
        // A bad port leaves the field empty and blocks the row, so it is not quietly replaced by
        // 22.
        host.port = parse_port(*settings.port);
        if (!host.port && !settings.blocked)
            settings.blocked = "Port must be 1–65535";
    }
    if (host.username.empty())
        settings.warnings.emplace_back(kNoUserWarning);
    return entry(std::move(host), index, std::move(settings.warnings), std::move(settings.blocked));
}

} // namespace

std::vector<Entry> preview_openssh(std::string_view source) {
    // This limit is far tighter than the general one in preview, and is tested before any parsing.
    if (source.size() > kMaxConfigBytes)
        throw Error("OpenSSH import exceeds 256 KiB");
    Config config = read_config(source);
    if (config.aliases.empty())
        throw Error("No literal Host aliases found");
    std::vector<Entry> entries;
    entries.reserve(config.aliases.size());
    // The size before each push is the row's index, so ids follow the byte order of the aliases,
    // not the file: "Web" comes before "db" because capitals sort first.
    for (const auto& alias : config.aliases)
        entries.push_back(alias_entry(config, alias, entries.size()));
    return entries;
}

} // namespace tolvane::vault::portable
