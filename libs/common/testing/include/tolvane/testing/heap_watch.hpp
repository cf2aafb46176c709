#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

// Wiping and memory checks for tests: while a check watches, every heap block given back through operator
// delete is searched for the bytes of given secrets, or the heap held through operator new is counted.
// Linking the `tolvane_heap_watch` object library into a test
// program replaces that program's scalar operator new and delete (they allocate with malloc, as the
// defaults do).
namespace tolvane::testing {

using Pattern = std::vector<unsigned char>;

inline Pattern pattern(std::string_view text) {
    return {text.begin(), text.end()};
}

// Runs `f` and returns how many released blocks still held one of `patterns` while it ran.
int released_blocks_holding(const std::vector<Pattern>& patterns, const std::function<void()>& f);

// Runs `f` and returns the most heap (usable bytes of the blocks from operator new) held at once while it
// ran, beyond what was held when it started.
std::size_t peak_heap_growth(const std::function<void()>& f);

} // namespace tolvane::testing
