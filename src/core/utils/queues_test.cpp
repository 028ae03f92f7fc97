#include "core/utils/queues.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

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
