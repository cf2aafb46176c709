#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tolvane::connection_core::session {

// Most combining marks kept on one character of terminal output.
inline constexpr std::size_t kMostCombiningMarks = 16;

// Whether the terminal draws `code_point` into the cell before it (width 0 in its Unicode 11 widths).
bool is_zero_width(char32_t code_point) noexcept;

// Keeps at most kMostCombiningMarks zero-width characters after each character the terminal prints and
// drops the rest: the emulator stacks every one into the same cell and drawing that cell costs the square
// of their number, so one run of marks from a server could stall the whole window. The count runs across
// chunks; a UTF-8 sequence split between chunks is held back until it is complete. Escape sequences are
// followed as the emulator parses them, so their bytes neither count nor begin a new character; invalid
// UTF-8 passes untouched. Only a printed character other than a mark ends a run, so marks that controls
// or escape sequences split up still count together (the emulator would stack fewer: never more).
class CombiningMarkLimit {
public:
    // Appends what `chunk` keeps to `out`.
    void feed(std::span<const unsigned char> chunk, std::vector<unsigned char>& out);

    // The start of a UTF-8 sequence still held back (released as it is when the terminal ends).
    std::vector<unsigned char> take_pending();

    enum class State : std::uint8_t {
        ground,
        escape,
        escape_intermediate,
        csi_entry,
        csi_parameter,
        csi_intermediate,
        csi_ignore,
        dcs_entry,
        dcs_parameter,
        dcs_intermediate,
        dcs_ignore,
        dcs_passthrough,
        osc_string,
        sos_pm_apc_string,
    };

private:
    // Follows one decoded character; false when it is a mark beyond the limit, to be dropped.
    bool keeps(char32_t code_point);

    State state_ = State::ground;
    std::size_t marks_ = 0; // zero-width characters printed since the last other printed character
    std::array<unsigned char, 4> partial_{};
    std::size_t partial_size_ = 0;
};

} // namespace tolvane::connection_core::session
