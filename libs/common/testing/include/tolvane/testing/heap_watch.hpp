#pragma once

#include <functional>
#include <string_view>
#include <vector>

// Wiping checks for tests: while a check watches, every heap block given back through operator delete is
// searched for the bytes of given secrets. Linking the `tolvane_heap_watch` object library into a test
// program replaces that program's scalar operator new and delete (they allocate with malloc, as the
// defaults do).
namespace tolvane::testing {

using Pattern = std::vector<unsigned char>;

inline Pattern pattern(std::string_view text) {
    return {text.begin(), text.end()};
}

// Runs `f` and returns how many released blocks still held one of `patterns` while it ran.
int released_blocks_holding(const std::vector<Pattern>& patterns, const std::function<void()>& f);

} // namespace tolvane::testing
