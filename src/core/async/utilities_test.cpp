#include "core/async/utilities.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/cached_property.hpp"

namespace drovanel {

namespace async_utilities_test_detail {

using boost::asio::awaitable;
using namespace std::chrono_literals;

awaitable<void> pause(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

struct Probe {
    int running = 0;
    int most_running = 0;
    std::vector<int> started;
    std::vector<int> cancelled;
};

// Runs `delay`, noting how many run at once; fails when `is_failing`.
awaitable<int> probed(Probe& probe, int index, std::chrono::milliseconds delay, bool is_failing = false) {
    probe.started.push_back(index);
    probe.most_running = std::max(probe.most_running, ++probe.running);
    try {
        co_await pause(delay);
    } catch (const boost::system::system_error&) {
        --probe.running;
        probe.cancelled.push_back(index);
        throw;
    }
    --probe.running;
    if (is_failing) {
        throw ValueError("operation " + std::to_string(index) + " failed");
    }
    co_return index * 10;
}

}  // namespace async_utilities_test_detail

TEST(WithTimeout, CancelsACallThatTakesTooLong) {
    using namespace async_utilities_test_detail;
    struct Row {
        std::string name;
        std::chrono::milliseconds delay;
        bool is_failing;
        std::chrono::milliseconds timeout;
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {"in time", 1ms, false, 1000ms, "result 10"},
        {"too slow", 1000ms, false, 5ms, "TimeoutError"},
        // A failure leaves at once, without waiting for the time-out.
        {"failing in time", 1ms, true, 60000ms, "operation 1 failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AsyncLoop loop;
        Probe probe;
        std::string outcome;
        auto main = [&]() -> awaitable<void> {
            try {
                outcome = "result " + std::to_string(co_await with_timeout(
                                          probed(probe, 1, row.delay, row.is_failing), row.timeout));
            } catch (const TimeoutError&) {
                outcome = "TimeoutError";
            } catch (const ValueError& error) {
                outcome = error.what();
            }
        };
        const auto start = std::chrono::steady_clock::now();
        run_until_complete(loop, main());
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
        EXPECT_EQ(probe.running, 0);
        EXPECT_EQ(probe.cancelled.size(), row.outcome == "TimeoutError" ? 1U : 0U);
    }

    // The wrapping form limits every call of the function.
    AsyncLoop loop;
    Probe probe;
    auto limited = with_timeout([&probe](int index) { return probed(probe, index, 1000ms); }, 5ms);
    auto main = [&]() -> awaitable<int> {
        int timeouts = 0;
        for (int index : {1, 2}) {
            try {
                co_await limited(index);
            } catch (const TimeoutError&) {
                ++timeouts;
            }
        }
        co_return timeouts;
    };
    EXPECT_EQ(run_until_complete(loop, main()), 2);
}

TEST(GatherWithLimitedConcurrency, RunsAtMostNAtOnceAndKeepsTheInputOrder) {
    using namespace async_utilities_test_detail;
    AsyncLoop loop;
    Probe probe;
    auto main = [&]() -> awaitable<std::vector<int>> {
        std::vector<awaitable<int>> ops;
        // Later operations finish first.
        for (int index = 0; index < 7; ++index)
            ops.push_back(probed(probe, index, std::chrono::milliseconds(7 - index)));
        co_return co_await gather_with_limited_concurrency(std::move(ops), 3);
    };
    EXPECT_EQ(run_until_complete(loop, main()), (std::vector<int>{0, 10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(probe.most_running, 3);

    auto empty = []() -> awaitable<std::vector<int>> {
        co_return co_await gather_with_limited_concurrency(std::vector<awaitable<int>>{}, 2);
    };
    EXPECT_TRUE(run_until_complete(loop, empty()).empty());
    auto no_limit = []() -> awaitable<std::vector<int>> {
        co_return co_await gather_with_limited_concurrency(std::vector<awaitable<int>>{}, 0);
    };
    EXPECT_THROW(run_until_complete(loop, no_limit()), ValueError);
}

TEST(GatherWithLimitedConcurrency, TheFirstFailureCancelsTheRestAndLeaves) {
    using namespace async_utilities_test_detail;
    AsyncLoop loop;
    Probe probe;
    auto main = [&]() -> awaitable<void> {
        std::vector<awaitable<int>> ops;
        ops.push_back(probed(probe, 0, 1000ms));
        ops.push_back(probed(probe, 1, 2ms, true));
        ops.push_back(probed(probe, 2, 1000ms));
        ops.push_back(probed(probe, 3, 1000ms));
        co_await gather_with_limited_concurrency(std::move(ops), 3);
    };
    try {
        run_until_complete(loop, main());
        ADD_FAILURE() << "no failure";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "operation 1 failed");
    }
    // The running ones were cancelled and waited for; the waiting one never started.
    std::sort(probe.cancelled.begin(), probe.cancelled.end());
    EXPECT_EQ(probe.cancelled, (std::vector<int>{0, 2}));
    EXPECT_EQ(probe.started, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(probe.running, 0);
}

namespace async_utilities_test_detail {

class Repository {
  public:
    explicit Repository(int& computations) : computations_(computations) {}

    AsyncCachedProperty<int> size{"size", [this] { return compute_size(); }};

  private:
    awaitable<int> compute_size() {
        ++computations_;
        co_await pause(2ms);
        co_return 42;
    }

    int& computations_;
};

}  // namespace async_utilities_test_detail

TEST(AsyncCachedProperty, ComputesOncePerObjectAndSharesTheTask) {
    using namespace async_utilities_test_detail;
    AsyncLoop loop;
    int computations = 0;
    auto main = [&]() -> awaitable<void> {
        Repository first(computations);
        Repository second(computations);
        auto a = first.size.get();
        auto b = first.size.get();
        auto c = second.size.get();
        EXPECT_TRUE(a == b);
        EXPECT_FALSE(a == c);
        EXPECT_EQ(a.name(), "size");
        EXPECT_EQ(co_await a.wait(), 42);
        EXPECT_EQ(co_await b.wait(), 42);
        EXPECT_EQ(co_await c.wait(), 42);
        EXPECT_EQ(computations, 2);
        // Later reads get the finished task.
        EXPECT_TRUE(first.size.get() == a);
        EXPECT_EQ(computations, 2);
    };
    run_until_complete(loop, main());
}

TEST(AsyncCachedProperty, SettingOrDeletingCancelsAnUnfinishedComputation) {
    using namespace async_utilities_test_detail;
    AsyncLoop loop;
    int computations = 0;
    auto main = [&]() -> awaitable<void> {
        Repository repository(computations);
        try {
            repository.size.reset();
            ADD_FAILURE() << "deleting an empty cache did not fail";
        } catch (const AttributeError& error) {
            EXPECT_STREQ(error.what(), "Cannot delete attribute 'size'");
        }

        auto computing = repository.size.get();
        repository.size.set(7);
        co_await computing.until_done();
        EXPECT_TRUE(computing.is_cancelled());
        EXPECT_EQ(co_await repository.size.get().wait(), 7);

        auto again = [&] {
            repository.size.reset();
            return repository.size.get();
        }();
        repository.size.reset();
        co_await again.until_done();
        EXPECT_TRUE(again.is_cancelled());
        EXPECT_THROW(repository.size.reset(), AttributeError);
    };
    run_until_complete(loop, main());
}

}  // namespace drovanel
