/*
 * Builds the sudo command line for a remote save and reads the answer out of the two output
 * streams. One marker ties both halves together: command puts it into the sudo prompt and passes
 * it to the script, and Protocol looks for it in prompts, in the ready line and in the result
 * line. Bytes enter through append. The other queries answer from what has piled up so far, so
 * they can be repeated after each packet.
 */
#include "tolvane/common/error.hpp"
#include "tolvane/common/json.hpp"
#include "tolvane/common/random.hpp"
#include "tolvane/common/text.hpp"
#include "tolvane/connection_core/admin_save/admin_save.hpp"

namespace tolvane::connection_core::admin_save {

namespace {

constexpr const char* kTooMuchOutput =
    "Administrator save returned too much output; compare with server before retrying";
constexpr const char* kInvalidResponse = "Invalid administrator save response";
constexpr const char* kNotConfirmed =
    "Administrator save was not confirmed. Enter a sudo password if required, or check sudo permission and "
    "/usr/bin/python3 availability. Your edits are kept; compare with server before retrying";

std::optional<std::string> optional_text(const json::Value& v) {
    if (v.is_null())
        return std::nullopt;
    return json::read_string(v);
}

// Takes either an array of exactly three items in the order ok, revision, error, or an object in
// which only "ok" is required. `[true,"ab",null]` and `{"ok":true,"revision":"ab"}` give the same
// Response.
Response read_response(const json::Value& v) {
    Response r;
    if (v.is_array()) {
        const auto& items = json::read_array(v);
        if (items.size() != 3)
            throw Error(kInvalidResponse);
        r.ok = json::read_bool(items[0]);
        r.revision = optional_text(items[1]);
        r.error = optional_text(items[2]);
        return r;
    }
    if (!v.is_object())
        throw Error(kInvalidResponse);
    auto ok = v.find("ok");
    if (ok == v.end())
        throw Error(kInvalidResponse);
    r.ok = json::read_bool(*ok);
    if (auto it = v.find("revision"); it != v.end())
        r.revision = optional_text(*it);
    if (auto it = v.find("error"); it != v.end())
        r.error = optional_text(*it);
    return r;
}

} // namespace

std::string new_marker() {
    try {
        return new_id();
    } catch (const Error& e) {
        throw Error("Could not create a private save channel", e);
    }
}

std::string command(std::string_view marker, bool password_given) {
    std::string script;
    script.reserve(kSaveScript.size());
    // The script travels inside one single-quoted shell word, so each quote in it closes the word,
    // adds an escaped quote and reopens it: a'b becomes a'\''b. The marker gets no such treatment
    // below and must not contain a quote.
    for (char c : kSaveScript) {
        if (c == '\'')
            script += "'\\''";
        else
            script += c;
    }
    std::string out = "LC_ALL=C /usr/bin/sudo ";
    // With -S sudo reads the password from standard input; with -n it fails instead of asking.
    out += password_given ? "-S" : "-n";
    out += " -p 'TOLVANE_PASSWORD_" + std::string(marker) + "'";
    out += " -- /usr/bin/python3 -I -S -c '" + script + "'";
    out += " '" + std::string(marker) + "'";
    return out;
}

Response parse_response(std::string_view json_text) {
    try {
        return read_response(json::parse(json_text));
    } catch (const Error&) {
        throw Error(kInvalidResponse);
    }
}

Protocol::Protocol(std::string marker)
    : ready_line_("TOLVANE_READY_" + marker + "\n")
    , prompt_("TOLVANE_PASSWORD_" + marker)
    , result_prefix_("TOLVANE_RESULT_" + marker + " ") {}

void Protocol::append(Stream stream, std::span<const unsigned char> bytes) {
    auto& buffer = stream == Stream::output ? out_ : err_;
    // Checked for each stream separately and before appending, so a refused packet leaves the
    // buffer as it was.
    if (buffer.size() + bytes.size() > kMaxStreamBytes)
        throw Error(kTooMuchOutput);
    auto start = buffer.size();
    buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (stream != Stream::error)
        return;
    // sudo prints no line feed after its prompt, so a prompt counts as soon as it is complete at the start
    // of a line.
    for (auto i = start; i < buffer.size(); ++i) {
        if (buffer[i] == '\n') {
            line_start_ = i + 1;
            continue;
        }
        // The left side is the length of the current line up to this byte, so it matches the
        // prompt's size at one byte per line and a line counts at most once, even when the prompt
        // is split between packets. With a 20-byte prompt and line_start_ 5, the comparison
        // happens at i = 24.
        if (i + 1 - line_start_ == prompt_.size() &&
            buffer.compare(line_start_, prompt_.size(), prompt_) == 0)
            ++prompts_;
    }
}

bool Protocol::ready() const {
    for (std::size_t at = out_.find(ready_line_); at != std::string::npos;
         at = out_.find(ready_line_, at + 1)) {
        // The marker text counts only at the start of a line; a match further in is skipped and
        // the search goes on one byte later.
        if (at == 0 || out_[at - 1] == '\n')
            return true;
    }
    return false;
}

// Only the result line itself must be UTF-8: a login script's stray bytes elsewhere on standard output
// must not hide an answer the script gave.
Response Protocol::response() const {
    std::size_t begin = 0;
    while (begin < out_.size()) {
        auto end = out_.find('\n', begin);
        auto line =
            std::string_view(out_).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (end != std::string::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The first line with the prefix decides, and later ones are not looked at. A last line
        // without a line feed is examined too.
        if (line.starts_with(result_prefix_)) {
            if (!text::is_valid_utf8(line))
                throw Error(kInvalidResponse);
            return parse_response(line.substr(result_prefix_.size()));
        }
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    throw Error(kNotConfirmed);
}

} // namespace tolvane::connection_core::admin_save
