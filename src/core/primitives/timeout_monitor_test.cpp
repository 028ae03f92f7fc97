#include "core/primitives/timeout_monitor.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/failures.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {

namespace timeout_monitor_test_detail {

using test::failure_of;

}  // namespace timeout_monitor_test_detail

namespace tmt = timeout_monitor_test_detail;

TEST(TimeoutMonitor, ABlockThatFinishesInTimeNeverCallsTheHandler) {
    ConcurrencyGroup group("quick");
    group.run([](ConcurrencyGroup& active) {
        bool is_handled = false;
        auto start = std::chrono::steady_clock::now();
        int result = timeout_monitor(
            active, Seconds(60), [&](Seconds) { is_handled = true; }, [] { return 7; });
        EXPECT_EQ(result, 7);
        // The scope ends with the block, not at the time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_FALSE(is_handled);
    });
}

TEST(TimeoutMonitor, TheHandlerRunsWhileTheBlockGoesOn) {
    ConcurrencyGroup group("warned");
    group.run([](ConcurrencyGroup& active) {
        auto handled = std::make_shared<Event>();
        std::vector<Seconds> timeouts;
        bool is_block_done = timeout_monitor(
            active, Seconds(0.05),
            [&](Seconds timeout) {
                timeouts.push_back(timeout);
                handled->set();
            },
            [&] { return handled->wait(Seconds(10)); });
        EXPECT_TRUE(is_block_done);
        EXPECT_EQ(timeouts, std::vector<Seconds>{Seconds(0.05)});
    });
}

TEST(TimeoutMonitor, AnOverrunIsThrownWhenTheBlockEndsKeepingTheBlocksFailure) {
    struct Row {
        std::string name;
        std::function<void()> end_block;
        std::function<void(const std::exception_ptr&)> check;
    };
    std::vector<Row> rows = {
        {"block succeeds", [] {},
         [](const std::exception_ptr& failure) {
             const auto* timeout = exception_cast<TimeoutException>(failure);
             ASSERT_NE(timeout, nullptr);
             EXPECT_STREQ(timeout->what(), "Timeout of 0.05s exceeded");
             EXPECT_EQ(timeout->cause(), nullptr);
         }},
        {"block fails", [] { throw ValueError("copy failed"); },
         [](const std::exception_ptr& failure) {
             const auto* timeout = exception_cast<TimeoutException>(failure);
             ASSERT_NE(timeout, nullptr);
             ASSERT_NE(exception_cast<ValueError>(timeout->cause()), nullptr);
             EXPECT_EQ(exception_text(timeout->cause()), "copy failed");
         }},
        {"block is cancelled", [] { throw Cancellation("user stopped"); },
         [](const std::exception_ptr& failure) {
             EXPECT_NE(exception_cast<Cancellation>(failure), nullptr);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture capture;
        ConcurrencyGroup group("slow");
        std::exception_ptr failure;
        auto exit_failure = tmt::failure_of([&] {
            group.run([&](ConcurrencyGroup& active) {
                auto fired = std::make_shared<Event>();
                failure = tmt::failure_of([&] {
                    timeout_monitor(
                        active, Seconds(0.05),
                        [fired](Seconds timeout) {
                            fired->set();
                            raise_timeout_exception(timeout);
                        },
                        [&] {
                            ASSERT_TRUE(fired->wait(Seconds(10)));
                            row.end_block();
                        });
                });
                // The monitor is a checked strand: its failure fails the group.
                auto refused = tmt::failure_of([&] { active.start_new_thread([] {}); });
                const auto* group_failure = exception_cast<ConcurrencyExceptionGroup>(refused);
                ASSERT_NE(group_failure, nullptr);
                EXPECT_TRUE(group_failure->only_exception_is_instance_of<TimeoutException>());
            });
        });
        row.check(failure);
        EXPECT_NE(exit_failure, nullptr);
    }
}

}  // namespace drovanel
