#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace tolvane::connection_core::session {

// Bytes in arrival order, taken from the front. Storage is kept between uses and never zero-filled, so
// passing data through costs one copy in and one out.
class ByteQueue {
public:
    std::size_t size() const noexcept { return tail_ - head_; }
    bool empty() const noexcept { return head_ == tail_; }
    void append(const unsigned char* data, std::size_t n);
    // Room for `n` more bytes at the back; `commit` makes the first `used` of them part of the queue.
    unsigned char* reserve_back(std::size_t n);
    void commit(std::size_t used) noexcept { tail_ += used; }
    // Moves up to `max` bytes from the front to the end of `out`; how many.
    std::size_t take(std::vector<unsigned char>& out, std::size_t max);
    // Up to `max` bytes at the front, in place: valid until the queue next changes.
    std::span<const unsigned char> front(std::size_t max) const noexcept {
        return {storage_.get() + head_, std::min(max, size())};
    }
    // Removes the first `n` bytes (at most what the queue holds).
    void drop(std::size_t n) noexcept;

private:
    std::unique_ptr<unsigned char[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t tail_ = 0;
};

} // namespace tolvane::connection_core::session
