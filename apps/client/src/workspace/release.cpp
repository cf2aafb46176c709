/*
 * Decides which configured links and update endpoints are acceptable and builds the release record
 * for the page. secure_url cleans the text as a URL parser would, cuts it into scheme, authority,
 * host and port, and sends the host to the bracketed, IPv4 or name rules. release_info leaves out
 * a link that fails this test and enables updates only when updates_configured accepts the whole
 * updater section. One schema then serves both the JSON text and the page record.
 */
#include "tolvane/app/workspace/release.hpp"

#include "tolvane/common/json_fields.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace tolvane::app::release {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and
// count as a control character.
bool c0_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}
bool tab_or_newline(char c) {
    return c == '\t' || c == '\n' || c == '\r';
}
bool ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool ascii_hex(char c) {
    return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The input as the URL parser sees it: trimmed, without tabs and line breaks.
std::string preprocess(std::string_view text) {
    while (!text.empty() && c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back()))
        text.remove_suffix(1);
    std::string out;
    // Tabs and line breaks go wherever they stand, so "ht\ntps:" becomes "https:" before the
    // scheme is read.
    for (char c : text)
        if (!tab_or_newline(c))
            out.push_back(c);
    return out;
}

// Decodes once and copies anything that is not a full escape: "%41b" gives "Ab", "%4" and "%zz"
// stay as they are, and "%2541" gives "%41". A percent sign left in the output makes valid_host
// refuse the host.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Takes single bytes after percent decoding. Controls, space and DEL are refused along with the
// listed delimiters, which would otherwise end or split the host.
bool forbidden_domain_code_point(unsigned char c) {
    if (c <= 0x20 || c == 0x7f)
        return true;
    static constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One IPv4 part: decimal, 0x-hexadecimal or 0-octal; none when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    // The prefixes need two characters, so a lone "0" stays decimal zero. A bare "0x" loses its
    // prefix and the empty rest yields 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        // Setting bit 0x20 folds letters to lower case, so 'B' becomes 'b' and gives 11. The 99
        // lies above each radix and marks other characters as no digit; "08" fails too, as 8 is
        // not below radix 8.
        int digit = ascii_digit(c) ? c - '0' : (ascii_hex(c) ? (c | 0x20) - 'a' + 10 : 99);
        if (digit >= radix)
            return std::nullopt;
        value = value * radix + digit;
        // Leaving here keeps the 64-bit value from overflowing: before each step it is at most
        // 0xffffffff. The number returned is too big for valid_ipv4 in the last position as well
        // as in the earlier ones.
        if (value > 0xffffffffull)
            return 0x100000000ull; // too large either way
    }
    return value;
}

// The loop runs one step past the end to push the last label, so "a.b." gives "a", "b" and an
// empty part. An empty host gives one empty part, which is why callers may use back().
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Whether the host's last label makes it an IPv4 address by the standard's rule.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is not a label of its own. The size test keeps at least one part in the
    // list.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    std::string_view last = parts.back();
    // Digits alone are enough, even where ipv4_number refuses them as in "09". Such a host then
    // reaches valid_ipv4 and is refused there instead of passing as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit))
        return true;
    return ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return false;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n)
            return false;
        numbers.push_back(*n);
    }
    // Each part but the last stands for one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return false;
    // The last part fills the bytes the others leave: four parts give a limit of 2^8, two give
    // 2^24, one gives 2^32. So "1.256" passes, while "256.1" fails the loop above.
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    return numbers.back() < limit;
}

bool valid_ipv6(std::string_view inside) {
    // A conservative check of the bracketed form: hexadecimal pieces, colons and an optional dotted tail.
    if (inside.empty() || std::count(inside.begin(), inside.end(), ':') < 2)
        return false;
    return std::all_of(inside.begin(), inside.end(),
                       [](char c) { return ascii_hex(c) || c == ':' || c == '.'; });
}

bool valid_host(std::string_view host) {
    if (host.empty())
        return false;
    if (host.front() == '[')
        return host.size() >= 2 && host.back() == ']' && valid_ipv6(host.substr(1, host.size() - 2));
    // Decoding comes before the checks, so an escaped slash or space is judged as the character it
    // stands for.
    std::string decoded = percent_decode(host);
    if (decoded.empty())
        return false;
    for (unsigned char c : decoded) {
        // Non-ASCII hosts need IDNA processing; refusing them keeps the rule on the safe side.
        if (c >= 0x80 || forbidden_domain_code_point(c))
            return false;
    }
    std::string lower = decoded;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c | (ascii_alpha(c) ? 0x20 : 0); });
    // A numeric last label commits the host to the IPv4 rules: "a.1" is refused because "a" is not
    // a number.
    if (ends_in_number(lower))
        return valid_ipv4(lower);
    return true;
}

// An empty port passes, as after "host:". The limit is tested at each digit, so a long run of
// digits cannot overflow; 65535 passes and 65536 does not.
bool valid_port(std::string_view port) {
    if (!std::all_of(port.begin(), port.end(), ascii_digit))
        return false;
    std::uint64_t value = 0;
    for (char c : port) {
        value = value * 10 + (c - '0');
        if (value > 65535)
            return false;
    }
    return true;
}

} // namespace

bool secure_url(std::string_view text) {
    std::string input = preprocess(text);
    std::string_view s = input;
    if (s.empty() || !ascii_alpha(s.front()))
        return false;
    std::size_t colon = s.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string scheme(s.substr(0, colon));
    for (char& c : scheme) {
        if (!(ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.'))
            return false;
        if (ascii_alpha(c))
            c |= 0x20;
    }
    if (scheme != "https")
        return false;
    std::string_view rest = s.substr(colon + 1);
    // A special scheme skips any run of slashes and backslashes before its authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    // With no delimiter, find_first_of returns npos and the authority is the whole rest.
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    // The last @ ends the user information, so in "a@b@c" the host is "c".
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        std::size_t split = userinfo.find(':');
        std::string_view user = userinfo.substr(0, split);
        std::string_view password =
            split == std::string_view::npos ? std::string_view() : userinfo.substr(split + 1);
        // Bare forms such as "@host" and ":@host" carry no credentials and go on; any user name or
        // password refuses the URL.
        if (!user.empty() || !password.empty())
            return false;
        authority.remove_prefix(at + 1);
        if (authority.empty())
            return false;
    }
    std::string_view host = authority;
    std::size_t port_colon = std::string_view::npos;
    // Colons inside the brackets belong to the host, so a port is looked for only right after the
    // closing one.
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            port_colon = close + 1;
        }
    } else {
        // The first colon splits off the port. A second one would land in the port text and fail
        // valid_port.
        port_colon = authority.find(':');
    }
    if (port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        if (!valid_port(authority.substr(port_colon + 1)))
            return false;
    }
    return valid_host(host);
}

// Gives the same cleaned text that secure_url judges, so the link opened is the link that was
// tested. It does no test itself.
std::string link_to_open(std::string_view text) {
    return preprocess(text);
}

// All three settings must be present with the right type, and the flag must be true. A single
// endpoint that fails secure_url turns updates off altogether.
bool updates_configured(const json::Value* updater) {
    if (updater == nullptr || !updater->is_object())
        return false;
    auto pubkey = updater->find("pubkey");
    if (pubkey == updater->end() || !pubkey->is_string() || pubkey->get_ref<const std::string&>().empty())
        return false;
    auto signed_version = updater->find("requireSignedVersion");
    if (signed_version == updater->end() || !signed_version->is_boolean() || !signed_version->get<bool>())
        return false;
    auto endpoints = updater->find("endpoints");
    if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty())
        return false;
    for (const auto& endpoint : *endpoints)
        if (!endpoint.is_string() || !secure_url(endpoint.get_ref<const std::string&>()))
            return false;
    return true;
}

namespace {

std::optional<std::string> string_key(const json::Value* section, std::string_view key) {
    if (section == nullptr || !section->is_object())
        return std::nullopt;
    auto it = section->find(key);
    if (it == section->end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Returns the link as configured, not in its cleaned form; link_to_open produces that.
std::optional<std::string> secure_link(const json::Value* section, std::string_view key) {
    auto link = string_key(section, key);
    return link && secure_url(*link) ? link : std::nullopt;
}

} // namespace

ReleaseInfo release_info(std::string_view version, const json::Value* release_section,
                         const json::Value* updater_section) {
    ReleaseInfo info;
    info.version = std::string(version);
    // A missing channel, or one that is not a string, reads as "preview".
    info.channel = string_key(release_section, "channel").value_or("preview");
    info.updates_enabled = updates_configured(updater_section);
    info.website_url = secure_link(release_section, "websiteUrl");
    info.feedback_url = secure_link(release_section, "feedbackUrl");
    return info;
}

namespace {

struct ReleaseSchema {
    static constexpr auto shape(std::type_identity<ReleaseInfo>) {
        using json::Field;
        using json::Need;
        return json::shape("struct ReleaseInfo", Field{"version", &ReleaseInfo::version},
                           Field{"channel", &ReleaseInfo::channel},
                           Field{"updatesEnabled", &ReleaseInfo::updates_enabled},
                           Field{"websiteUrl", &ReleaseInfo::website_url, Need::Optional},
                           Field{"feedbackUrl", &ReleaseInfo::feedback_url, Need::Optional});
    }
};

} // namespace

std::string ReleaseInfo::to_json() const {
    return json::record_text<ReleaseSchema>(*this);
}

// Uses the same schema as to_json, so the two share one list of fields.
json::PageRecord page_record(std::type_identity<ReleaseInfo>) {
    return json::PageRecord::of<ReleaseSchema, ReleaseInfo>();
}

} // namespace tolvane::app::release
