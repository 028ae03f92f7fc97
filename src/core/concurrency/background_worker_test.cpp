#include "core/concurrency/background_worker.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel::background_worker_test {

using std::chrono::milliseconds;

TEST(BackgroundWorker, RunsJobsInOrderAndSurvivesAFailingOne) {
    std::mutex mutex;
    std::vector<int> seen;
    BackgroundWorker worker("order", 1);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(worker.submit([&, i] {
            if (i == 2) throw std::runtime_error("job failed");
            std::lock_guard lock(mutex);
            seen.push_back(i);
        }));
    }
    ASSERT_TRUE(worker.wait_idle(milliseconds(5000)));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 3, 4}));
}

TEST(BackgroundWorker, ShutdownWithCancellingDropsJobsNotStarted) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> started;
    int later_runs = 0;
    BackgroundWorker worker("cancel", 1);
    worker.submit([&] {
        started.set_value();
        opened.wait();
    });
    started.get_future().wait();
    worker.submit([&] { ++later_runs; });
    worker.submit([&] { ++later_runs; });

    EXPECT_FALSE(worker.wait_idle(milliseconds(50)));
    EXPECT_EQ(worker.shutdown(true), 2U);
    EXPECT_FALSE(worker.submit([&] { ++later_runs; }));
    gate.set_value();
    worker.join();
    EXPECT_EQ(later_runs, 0);
}

TEST(BackgroundWorker, JoinRunsWhatIsQueued) {
    int runs = 0;
    {
        BackgroundWorker worker("drain", 1);
        for (int i = 0; i < 3; ++i) worker.submit([&] { ++runs; });
        worker.join();
    }
    EXPECT_EQ(runs, 3);
}

}  // namespace drovanel::background_worker_test
