#include "core/utils/queues.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>

#include "core/models/score.hpp"

namespace drovanel {

using std::chrono_literals::operator""ms;

TEST(Queues, FilteredQueueDropsRejectedItemsWithoutWaiting) {
    FilteredQueue<int> queue([](const int& x) { return x % 2 == 0; }, 1);
    queue.put(3);
    EXPECT_TRUE(queue.empty());
    queue.put(2);
    EXPECT_TRUE(queue.full());
    // The queue is full, yet a rejected item neither waits nor fails.
    queue.put(5);
    EXPECT_TRUE(queue.put_nowait(7));
    EXPECT_FALSE(queue.put_nowait(4));
    EXPECT_FALSE(queue.put(4, 10ms));
    EXPECT_EQ(queue.get_nowait(), 2);
    EXPECT_EQ(queue.get_nowait(), std::nullopt);
}

TEST(Queues, BlockingPutAndGetMeetAcrossThreads) {
    Queue<int> queue(1);
    queue.put(1);
    std::thread producer([&] { queue.put(2); });  // waits until the consumer takes 1
    EXPECT_EQ(queue.get(), 1);
    EXPECT_EQ(queue.get(), 2);
    producer.join();
    EXPECT_EQ(queue.get(10ms), std::nullopt);
}

// A queue's descriptor is readable exactly while it holds items, so that a put on another thread
// wakes a taker that sleeps on it among other sources.
TEST(Queues, DescriptorIsReadableExactlyWhileItemsWait) {
    const auto is_readable = [](int descriptor) {
        pollfd polled{descriptor, POLLIN, 0};
        return ::poll(&polled, 1, 0) == 1;
    };
    Queue<int> queue;
    queue.put(1);
    std::vector<int> descriptors;
    queue.add_wait_descriptors(descriptors);
    ASSERT_EQ(descriptors.size(), 1u);
    const int descriptor = descriptors[0];
    EXPECT_TRUE(is_readable(descriptor));
    queue.put(2);
    EXPECT_EQ(queue.get_nowait(), 1);
    EXPECT_TRUE(is_readable(descriptor));
    EXPECT_EQ(queue.get_nowait(), 2);
    EXPECT_FALSE(is_readable(descriptor));

    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        queue.put(3);
    });
    pollfd polled{descriptor, POLLIN, 0};
    EXPECT_EQ(::poll(&polled, 1, 60'000), 1);
    producer.join();
    EXPECT_EQ(queue.get(10ms), 3);
    EXPECT_FALSE(is_readable(descriptor));
    // Asking again lends the same descriptor.
    queue.add_wait_descriptors(descriptors);
    EXPECT_EQ(descriptors, (std::vector<int>{descriptor, descriptor}));
}

TEST(Score, RangeIsInclusive) {
    EXPECT_DOUBLE_EQ(NormalizedScore(0.0).value(), 0.0);
    EXPECT_DOUBLE_EQ(Probability(1.0).value(), 1.0);
    try {
        NormalizedScore score(1.5);
        ADD_FAILURE() << score.value();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Score must be between 0.0 and 1.0");
    }
    EXPECT_THROW(NormalizedScore(-0.01), ValueError);
}

}  // namespace drovanel
