#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::connection_core::session {

// ESC "]1337;ssh-client-pid=" nonce ";" (55 bytes for a 32-digit nonce).
std::string marker_prefix(std::string_view nonce);

// The exec command that prints this session's marker with the shell's process id and then becomes the
// user's login shell. Carries nothing but fixed text and the hexadecimal nonce.
std::string wrapper_command(std::string_view nonce);

// Removes the first directory marker (prefix, 1 to 10 decimal digits of a nonzero 32-bit process id, BEL)
// from the terminal's output stream, wherever the chunks split it. Bytes that may begin the marker are
// held back (at most 66) until they can no longer be one.
class DirectoryMarker {
public:
    explicit DirectoryMarker(std::string prefix);

    struct Fed {
        std::vector<unsigned char> bytes;
        std::optional<std::uint32_t> pid; // set only by the call that completes the marker
    };

    Fed feed(std::span<const unsigned char> chunk);

    // Bytes held back so far (released as output when the terminal ends).
    const std::vector<unsigned char>& pending() const noexcept { return pending_; }
    std::vector<unsigned char> take_pending();
    bool found() const noexcept { return found_; }

private:
    enum class Match { partial, complete, none };
    Match examine(std::optional<std::uint32_t>& pid) const;
    void release_unmatched(Fed& out);

    std::string prefix_;
    std::vector<unsigned char> pending_;
    bool found_ = false;
};

} // namespace tolvane::connection_core::session
