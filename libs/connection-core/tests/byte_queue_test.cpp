// The channel inbox: whatever mix of appends, reserved writes, takes and in-place reads (front, then drop
// of part of it), bytes come out in the order they went in, across its moves to the front and its growth.
#include "session/byte_queue.hpp"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <random>

using tolvane::connection_core::session::ByteQueue;

TEST(ByteQueueTest, KeepsArrivalOrderThroughMovesAndGrowth) {
    std::mt19937 random(7);
    ByteQueue queue;
    std::deque<unsigned char> model;
    unsigned char next = 0;
    auto make = [&](std::size_t n) {
        std::vector<unsigned char> bytes(n);
        for (auto& b : bytes)
            b = next++;
        return bytes;
    };
    for (int step = 0; step < 5000; ++step) {
        auto size = static_cast<std::size_t>(random() % 9000);
        switch (random() % 4) {
        case 0: {
            auto bytes = make(size);
            queue.append(bytes.data(), bytes.size());
            model.insert(model.end(), bytes.begin(), bytes.end());
            break;
        }
        case 1: { // reserve more than is then used, as a read into the queue does
            auto bytes = make(size);
            std::memcpy(queue.reserve_back(size + 100), bytes.data(), bytes.size());
            queue.commit(bytes.size());
            model.insert(model.end(), bytes.begin(), bytes.end());
            break;
        }
        case 2: { // a writer that takes part of what it was shown
            auto shown = queue.front(size);
            ASSERT_EQ(shown.size(), std::min(size, model.size()));
            auto used = shown.empty() ? 0 : static_cast<std::size_t>(random() % (shown.size() + 1));
            for (std::size_t i = 0; i < used; ++i) {
                ASSERT_EQ(shown[i], model.front()) << "step " << step;
                model.pop_front();
            }
            queue.drop(used);
            break;
        }
        default: {
            std::vector<unsigned char> out = {0xee};
            auto n = queue.take(out, size);
            ASSERT_EQ(n, std::min(size, model.size()));
            ASSERT_EQ(out.size(), n + 1) << "appends to what is there";
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_EQ(out[i + 1], model.front()) << "step " << step;
                model.pop_front();
            }
        }
        }
        ASSERT_EQ(queue.size(), model.size());
        ASSERT_EQ(queue.empty(), model.empty());
    }
}
