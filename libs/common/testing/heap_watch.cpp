/*
 * Replaces the scalar operator new and delete with versions over malloc that can report on the
 * blocks passing through. Delete searches a block and subtracts its size before freeing it, while
 * its memory may still be read. The two entry points reset their counters, raise a flag around the
 * callback and then read the result. This state is global, so runs of the same kind must not
 * overlap.
 */
#include "tolvane/testing/heap_watch.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

namespace tolvane::testing {
namespace {
std::atomic<bool> g_watching{false};
const std::vector<Pattern>* g_patterns = nullptr;
std::atomic<int> g_found{0};

std::atomic<bool> g_counting{false};
std::atomic<long long> g_held{0};
std::atomic<long long> g_peak{0};

} // namespace

void count_allocation(void* p) noexcept {
    if (!g_counting.load(std::memory_order_relaxed) || p == nullptr)
        return;
    // fetch_add returns the total before this block, so its size is added again to get the new
    // one.
    const long long held = g_held.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                           static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this total or a higher one is stored.
    while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
    }
}

void count_release(void* p) noexcept {
    // A block from before counting began is subtracted too, so g_held is signed and may drop below
    // zero.
    if (g_counting.load(std::memory_order_relaxed) && p != nullptr)
        g_held.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}

std::size_t peak_heap_growth(const std::function<void()>& f) {
    g_held = 0;
    g_peak = 0;
    g_counting = true;
    f();
    g_counting = false;
    return static_cast<std::size_t>(g_peak.load());
}

void inspect(void* p, std::size_t size) noexcept {
    if (!g_watching.load(std::memory_order_relaxed) || p == nullptr)
        return;
    // Empty patterns are skipped because memmem would find them in every block; a block counts
    // once however many patterns it holds.
    for (const auto& pattern : *g_patterns)
        if (!pattern.empty() && memmem(p, size, pattern.data(), pattern.size()) != nullptr) {
            g_found.fetch_add(1, std::memory_order_relaxed);
            return;
        }
}

int released_blocks_holding(const std::vector<Pattern>& patterns, const std::function<void()>& f) {
    g_patterns = &patterns;
    g_found = 0;
    g_watching = true;
    f();
    g_watching = false;
    g_patterns = nullptr;
    return g_found.load();
}

} // namespace tolvane::testing

// GCC takes the free() below for a mismatch once these are inlined into a delete expression.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // malloc(0) may return null, which would look like a failure here, so at least one byte is
    // requested.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        tolvane::testing::count_allocation(p);
        return p;
    }
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    tolvane::testing::count_allocation(p);
    return p;
}
void operator delete(void* p) noexcept {
    tolvane::testing::inspect(p, p == nullptr ? 0 : malloc_usable_size(p));
    tolvane::testing::count_release(p);
    std::free(p);
}
void operator delete(void* p, std::size_t size) noexcept {
    tolvane::testing::inspect(p, size);
    tolvane::testing::count_release(p);
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    tolvane::testing::inspect(p, p == nullptr ? 0 : malloc_usable_size(p));
    tolvane::testing::count_release(p);
    std::free(p);
}
#pragma GCC diagnostic pop
