#include "marker.hpp"

#include <algorithm>
#include <cstring>

namespace tolvane::connection_core::session {

namespace {
constexpr unsigned char kBel = 0x07;
constexpr std::size_t kMaxDigits = 10;

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
} // namespace

std::string marker_prefix(std::string_view nonce) {
    std::string p = "\x1b]1337;ssh-client-pid=";
    p += nonce;
    p += ';';
    return p;
}

std::string wrapper_command(std::string_view nonce) {
    std::string c = "exec /bin/sh -c 'printf \"\\033]1337;ssh-client-pid=";
    c += nonce;
    c += ";%s\\007\" \"$$\"; exec \"${SHELL:-/bin/sh}\" -l'";
    return c;
}

DirectoryMarker::DirectoryMarker(std::string prefix)
    : prefix_(std::move(prefix)) {
    pending_.reserve(prefix_.size() + kMaxDigits + 1);
}

std::vector<unsigned char> DirectoryMarker::take_pending() {
    std::vector<unsigned char> out;
    out.swap(pending_);
    return out;
}

DirectoryMarker::Match DirectoryMarker::examine(std::optional<std::uint32_t>& pid) const {
    const auto* p = reinterpret_cast<const unsigned char*>(prefix_.data());
    if (pending_.size() <= prefix_.size())
        return std::equal(pending_.begin(), pending_.end(), p) ? Match::partial : Match::none;
    if (!std::equal(p, p + prefix_.size(), pending_.begin()))
        return Match::none;
    std::span<const unsigned char> rest(pending_.data() + prefix_.size(), pending_.size() - prefix_.size());
    if (rest.back() == kBel) {
        auto digits = rest.first(rest.size() - 1);
        if (digits.empty() || digits.size() > kMaxDigits ||
            !std::all_of(digits.begin(), digits.end(), is_digit))
            return Match::none;
        std::uint64_t value = 0; // ten digits fit in 64 bits
        for (unsigned char d : digits)
            value = value * 10 + (d - '0');
        if (value == 0 || value > 0xffffffffULL)
            return Match::none;
        pid = static_cast<std::uint32_t>(value);
        return Match::complete;
    }
    if (rest.size() < kMaxDigits + 1 && std::all_of(rest.begin(), rest.end(), is_digit))
        return Match::partial;
    return Match::none;
}

// Bytes are looked at one by one only from a possible start of the marker on: while nothing is held
// back, everything before the next ESC is plain output and is copied through in one piece.
DirectoryMarker::Fed DirectoryMarker::feed(std::span<const unsigned char> chunk) {
    Fed out;
    out.bytes.reserve(chunk.size() + pending_.size());
    const auto* at = chunk.data();
    const auto* end = chunk.data() + chunk.size();
    while (at != end) {
        if (found_) {
            out.bytes.insert(out.bytes.end(), at, end);
            break;
        }
        if (pending_.empty()) {
            auto* start = static_cast<const unsigned char*>(std::memchr(
                at, static_cast<unsigned char>(prefix_.front()), static_cast<std::size_t>(end - at)));
            auto* plain_end = start ? start : end;
            out.bytes.insert(out.bytes.end(), at, plain_end);
            at = plain_end;
            if (at == end)
                break;
        }
        pending_.push_back(*at++);
        release_unmatched(out);
    }
    return out;
}

// Examines what is held back after one more byte: keeps a possible beginning, takes a complete marker,
// and releases bytes from the front until what is left could still begin one.
void DirectoryMarker::release_unmatched(Fed& out) {
    while (!pending_.empty()) {
        std::optional<std::uint32_t> pid;
        auto match = examine(pid);
        if (match == Match::partial)
            return;
        if (match == Match::complete) {
            pending_.clear();
            found_ = true;
            out.pid = pid;
            return;
        }
        out.bytes.push_back(pending_.front());
        pending_.erase(pending_.begin());
    }
}

} // namespace tolvane::connection_core::session
