/*
 * Keeps the live bytes in one block between two offsets; a writer reserves room, fills it and
 * commits, while readers advance the head.
 */
#include "byte_queue.hpp"

#include <algorithm>
#include <cstring>

namespace tolvane::connection_core::session {

void ByteQueue::append(const unsigned char* data, std::size_t n) {
    if (n == 0)
        return;
    std::memcpy(reserve_back(n), data, n);
    commit(n);
}

unsigned char* ByteQueue::reserve_back(std::size_t n) {
    if (capacity_ - tail_ >= n)
        return storage_.get() + tail_;
    auto used = size();
    // With capacity 4096, head 3000, tail 4000 and `n` 500, the 1000 live bytes slide down instead
    // of growing the block; the ranges may overlap, hence memmove.
    if (capacity_ - used >= n && head_ > 0) {
        std::memmove(storage_.get(), storage_.get() + head_, used);
    } else {
        auto capacity = std::max({capacity_ * 2, used + n, std::size_t{4096}});
        auto grown = std::make_unique_for_overwrite<unsigned char[]>(capacity);
        if (used > 0)
            std::memcpy(grown.get(), storage_.get() + head_, used);
        storage_ = std::move(grown);
        capacity_ = capacity;
    }
    head_ = 0;
    tail_ = used;
    return storage_.get() + tail_;
}

std::size_t ByteQueue::take(std::vector<unsigned char>& out, std::size_t max) {
    auto n = std::min(max, size());
    out.insert(out.end(), storage_.get() + head_, storage_.get() + head_ + n);
    drop(n);
    return n;
}

void ByteQueue::drop(std::size_t n) noexcept {
    head_ += std::min(n, size());
    // Rewinding once empty gives the next reservation the whole block without moving anything.
    if (head_ == tail_)
        head_ = tail_ = 0;
}

} // namespace tolvane::connection_core::session
