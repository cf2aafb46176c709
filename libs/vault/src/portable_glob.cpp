#include "portable_glob.hpp"

#include <array>
#include <bitset>

namespace tolvane::vault::portable {
namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

char fold(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

unsigned char fold_index(char c) noexcept {
    return static_cast<unsigned char>(fold(c));
}

// Whether `piece` (no "*") matches the text at `at`; the caller has checked that it fits.
bool fits_at(std::string_view piece, std::string_view text, std::size_t at) noexcept {
    for (std::size_t i = 0; i < piece.size(); ++i)
        if (piece[i] != '?' && fold(piece[i]) != fold(text[at + i]))
            return false;
    return true;
}

using PieceBits = std::bitset<kMaxLinearPieceBytes>;

// Shift-And: bit i of the state says the last i + 1 text bytes match the first i + 1 bytes of the piece,
// so one pass over the text finds the leftmost fit without ever stepping back. The per-byte masks stay all
// zero between searches; only the entries of the piece's own bytes are set and cleared again.
std::size_t find_short(std::string_view piece, std::string_view text, std::size_t from,
                       std::size_t end) noexcept {
    thread_local std::array<PieceBits, 256> masks;
    PieceBits any_byte;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] == '?')
            any_byte.set(i);
        else
            masks[fold_index(piece[i])].set(i);
    }
    std::size_t found = kNotFound;
    PieceBits state;
    for (std::size_t j = from; j < end; ++j) {
        state = (state << 1).set(0) & (masks[fold_index(text[j])] | any_byte);
        if (state.test(piece.size() - 1)) {
            found = j + 1 - piece.size();
            break;
        }
    }
    for (char c : piece)
        masks[fold_index(c)].reset();
    return found;
}

// Pieces longer than the masks never come from the OpenSSH reader; they are still matched correctly.
std::size_t find_long(std::string_view piece, std::string_view text, std::size_t from,
                      std::size_t end) noexcept {
    for (std::size_t at = from; at + piece.size() <= end; ++at)
        if (fits_at(piece, text, at))
            return at;
    return kNotFound;
}

// The leftmost start at or after `from` where `piece` fits wholly before `end`.
std::size_t find_piece(std::string_view piece, std::string_view text, std::size_t from,
                       std::size_t end) noexcept {
    if (piece.empty())
        return from;
    if (end - from < piece.size())
        return kNotFound;
    return piece.size() <= kMaxLinearPieceBytes ? find_short(piece, text, from, end)
                                                : find_long(piece, text, from, end);
}

} // namespace

bool glob_matches(std::string_view pattern, std::string_view text) noexcept {
    const std::size_t first_star = pattern.find('*');
    if (first_star == kNotFound)
        return pattern.size() == text.size() && fits_at(pattern, text, 0);

    // The piece before the first star is anchored at the start, the one after the last star at the end;
    // placing every piece between them at its leftmost fit leaves the most room for the ones after it.
    const std::size_t last_star = pattern.rfind('*');
    const std::string_view head = pattern.substr(0, first_star);
    const std::string_view tail = pattern.substr(last_star + 1);
    if (head.size() + tail.size() > text.size() || !fits_at(head, text, 0) ||
        !fits_at(tail, text, text.size() - tail.size()))
        return false;

    std::size_t pos = head.size();
    const std::size_t end = text.size() - tail.size();
    std::size_t star = first_star;
    while (star != last_star) {
        const std::size_t next_star = pattern.find('*', star + 1);
        const std::string_view piece = pattern.substr(star + 1, next_star - star - 1);
        const std::size_t at = find_piece(piece, text, pos, end);
        if (at == kNotFound)
            return false;
        pos = at + piece.size();
        star = next_star;
    }
    return true;
}

} // namespace tolvane::vault::portable
