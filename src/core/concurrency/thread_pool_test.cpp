#include "core/concurrency/thread_pool.hpp"

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/failures.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {

namespace thread_pool_test_detail {

using test::failure_of;

}  // namespace thread_pool_test_detail

TEST(ObservableThreadPoolExecutor, StartsWorkersOnlyUpToTheMaximum) {
    ConcurrencyGroup group("pool");
    group.run([](ConcurrencyGroup& active) {
        ObservableThreadPoolExecutor pool(active, {.max_workers = 3, .thread_name_prefix = "inspect"});
        pool.run([](ObservableThreadPoolExecutor& workers) {
            // Items wait until all are submitted, so no worker is idle at any submission.
            auto release = std::make_shared<Event>();
            std::vector<std::future<int>> futures;
            for (int i = 0; i < 10; ++i) {
                futures.push_back(workers.submit(
                    [release](int value) {
                        release->wait();
                        return value * value;
                    },
                    i));
            }
            release->set();
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(futures[i].get(), i * i);
            }
            std::vector<std::string> names;
            for (const auto& worker : workers.workers()) {
                names.push_back(worker->name());
            }
            EXPECT_EQ(names, (std::vector<std::string>{"inspect_0", "inspect_1", "inspect_2"}));
        });
        // The scoped end waited for the workers.
        for (const auto& worker : pool.workers()) {
            EXPECT_FALSE(worker->is_alive());
        }
    });
}

TEST(ObservableThreadPoolExecutor, MapKeepsInputOrderAndFailuresStayInTheirFutures) {
    ConcurrencyGroup group("pool");
    group.run([](ConcurrencyGroup& active) {
        ObservableThreadPoolExecutor pool(active, {.max_workers = 4});
        pool.run([](ObservableThreadPoolExecutor& workers) {
            std::vector<std::string> inputs = {"a", "bb", "ccc", "dddd", "eeeee"};
            auto sizes = workers.map([](const std::string& text) { return text.size(); }, inputs);
            EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 4, 5}));

            auto failing = workers.submit([] { throw ValueError("item broke"); });
            EXPECT_THROW(failing.get(), ValueError);
            EXPECT_THROW(workers.map([](int value) { return value == 2 ? throw TypeError("two") : value; },
                                     std::vector<int>{1, 2, 3}),
                         TypeError);
        });
        // The workers did not fail: the group carries on.
        EXPECT_NO_THROW(active.raise_if_any_strands_or_ancestors_failed_or_is_shutting_down());
        EXPECT_THROW(pool.submit([] {}), Error);  // after the scoped end
    });
}

TEST(ObservableThreadPoolExecutor, AGroupThatRefusesStrandsFailsTheSubmissionNeedingAWorker) {
    ConcurrencyGroup group("pool", {.shutdown_timeout_seconds = Seconds(10)});
    group.run([](ConcurrencyGroup& active) {
        ObservableThreadPoolExecutor pool(active, {.max_workers = 2});
        active.shutdown();
        auto failure = thread_pool_test_detail::failure_of([&] { pool.submit([] { return 1; }); });
        const auto* refused = exception_cast<ConcurrencyExceptionGroup>(failure);
        ASSERT_NE(refused, nullptr);
        EXPECT_TRUE(refused->only_exception_is_instance_of<ConcurrentShutdownError>());
        EXPECT_TRUE(pool.workers().empty());
    });
}

TEST(ObservableThreadPoolExecutor, ADiscardedPoolLetsItsWorkersEnd) {
    // Were the workers left waiting, the short deadline would fail the exit.
    ConcurrencyGroup group("pool", {.exit_timeout_seconds = Seconds(2)});
    std::vector<std::shared_ptr<ObservableThread>> workers;
    group.run([&](ConcurrencyGroup& active) {
        ObservableThreadPoolExecutor pool(active, {.max_workers = 2});
        auto first = pool.submit([] { return 1; });
        auto second = pool.submit([] { return 2; });
        EXPECT_EQ(first.get() + second.get(), 3);
        workers = pool.workers();
    });
    for (const auto& worker : workers) {
        EXPECT_FALSE(worker->is_alive());
    }
}

TEST(ObservableThreadPoolExecutor, AFailingInitializerBreaksThePool) {
    test::LogCapture capture;
    // The failed worker logs its stack before it ends, which can take seconds on a loaded machine;
    // the exit deadline is not what this checks.
    ConcurrencyGroup group("pool", {.exit_timeout_seconds = Seconds(60)});
    auto exit_failure = thread_pool_test_detail::failure_of([&] {
        group.run([](ConcurrencyGroup& active) {
            ObservableThreadPoolExecutor pool(
                active, {.max_workers = 1, .initializer = [] { throw ValueError("no credentials"); }});
            auto future = pool.submit([] { return 1; });
            try {
                future.get();
                FAIL() << "ran on a broken pool";
            } catch (const BrokenThreadPool& error) {
                EXPECT_NE(exception_cast<ValueError>(error.cause()), nullptr);
            }
            EXPECT_THROW(pool.submit([] { return 2; }), BrokenThreadPool);
        });
    });
    // The worker is a checked strand: its failure fails the group.
    const auto* group_failure = exception_cast<ConcurrencyExceptionGroup>(exit_failure);
    ASSERT_NE(group_failure, nullptr);
    EXPECT_TRUE(group_failure->only_exception_is_instance_of<ValueError>());
}

}  // namespace drovanel
