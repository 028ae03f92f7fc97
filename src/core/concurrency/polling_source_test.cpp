#include "core/concurrency/polling_source.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/log_capture.hpp"

namespace drovanel {

namespace polling_source_test_detail {

// Answers the scripted values in turn, then nothing; sets `exhausted` once all were given.
class Script {
  public:
    explicit Script(std::vector<std::optional<int>> values) : values_(values.begin(), values.end()) {}

    std::optional<int> next() {
        if (values_.empty()) {
            exhausted->set();
            return std::nullopt;
        }
        auto value = values_.front();
        values_.pop_front();
        return value;
    }

    std::shared_ptr<Event> exhausted = std::make_shared<Event>();

  private:
    std::deque<std::optional<int>> values_;
};

std::vector<int> drain(BlockingQueue<int>& queue) {
    std::vector<int> values;
    while (auto value = queue.get_nowait()) {
        values.push_back(*value);
    }
    return values;
}

}  // namespace polling_source_test_detail

namespace pst = polling_source_test_detail;

TEST(StopGapBackgroundPollingStreamSource, QueuesOnlyValuesThatDifferFromTheLastOne) {
    auto script = std::make_shared<pst::Script>(std::vector<std::optional<int>>{1, 1, std::nullopt, 2, 1});
    auto queue = std::make_shared<BlockingQueue<int>>();
    ConcurrencyGroup group("polling");
    group.run([&](ConcurrencyGroup& active) {
        StopGapBackgroundPollingStreamSource<int> source([script] { return script->next(); }, queue,
                                                         Seconds(0.001), active);
        source.thread_polling_into_queue([&] { ASSERT_TRUE(script->exhausted->wait(Seconds(10))); });
        EXPECT_FALSE(source.thread()->is_alive());
    });
    EXPECT_EQ(pst::drain(*queue), (std::vector<int>{1, 2, 1}));
}

TEST(StopGapBackgroundPollingStreamSource, AFailingCallbackFailsTheGroupAndStopRethrowsIt) {
    test::LogCapture capture;
    auto queue = std::make_shared<BlockingQueue<int>>();
    auto failed = std::make_shared<Event>();
    ConcurrencyGroup group("polling");
    EXPECT_THROW(group.run([&](ConcurrencyGroup& active) {
        StopGapBackgroundPollingStreamSource<int> source(
            [failed]() -> std::optional<int> {
                failed->set();
                throw ValueError("status unreadable");
            },
            queue, Seconds(0.001), active);
        source.start();
        ASSERT_TRUE(failed->wait(Seconds(10)));
        EXPECT_THROW(source.stop(), ValueError);
        EXPECT_THROW(active.start_new_thread([] {}), ConcurrencyExceptionGroup);
    }),
                 ConcurrencyExceptionGroup);
}

TEST(StopGapBackgroundPollingStreamSource, TheGroupsShutdownEndsTheLoop) {
    auto queue = std::make_shared<BlockingQueue<int>>();
    ConcurrencyGroup group("polling");
    group.run([&](ConcurrencyGroup& active) {
        StopGapBackgroundPollingStreamSource<int> source([] { return std::optional<int>(); }, queue,
                                                         Seconds(3600), active);
        source.start();
        active.shutdown();
        source.thread()->join(Seconds(10));
        EXPECT_FALSE(source.thread()->is_alive());
        source.stop();
    });
}

}  // namespace drovanel
