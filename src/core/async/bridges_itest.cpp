#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include "core/async/bridges.hpp"
#include "core/async/utilities.hpp"
#include "core/threads/events.hpp"

namespace drovanel {

namespace async_bridges_itest_detail {

using boost::asio::awaitable;
using namespace std::chrono_literals;

std::string current_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

awaitable<void> pause(std::chrono::milliseconds duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Where the coroutine ran: the loop's address and the thread's name.
awaitable<std::pair<AsyncLoop*, std::string>> where_am_i() {
    co_await pause(1ms);
    co_return std::pair{AsyncLoop::current(), current_thread_name()};
}

awaitable<int> add(int a, int b) {
    co_await pause(1ms);
    if (a < 0) throw ValueError("negative");
    co_return a + b;
}

// Yields `count` down to 1; fails instead of yielding `failing_at`.
class Countdown {
  public:
    Countdown(int count, int failing_at, int& calls)
        : count_(count), failing_at_(failing_at), calls_(&calls) {}

    awaitable<std::optional<int>> next() {
        ++*calls_;
        co_await pause(0ms);
        if (count_ == 0) co_return std::nullopt;
        if (count_ == failing_at_) throw ValueError("generator failed");
        co_return count_--;
    }

  private:
    int count_;
    int failing_at_;
    int* calls_;
};

// An asynchronous scoped object that records its calls.
struct Scoped {
    std::vector<std::string>* calls;
    bool is_entry_failing = false;
    bool is_swallowing = false;

    awaitable<std::string> enter() {
        co_await pause(0ms);
        calls->push_back("enter");
        if (is_entry_failing) throw ValueError("entry failed");
        co_return "resource";
    }
    awaitable<bool> exit(std::exception_ptr failure) {
        co_await pause(0ms);
        calls->push_back(failure ? "exit with " + exception_text(failure) : "exit");
        co_return is_swallowing;
    }
};

// Tells that it runs, then waits until cancelled.
awaitable<void> announce_and_wait(Event& started) {
    started.set();
    co_await pause(std::chrono::milliseconds(std::chrono::hours(24)));
}

}  // namespace async_bridges_itest_detail

TEST(BackgroundLoop, TwoFirstCallersAtOnceShareOneLoopOnItsThread) {
    using namespace async_bridges_itest_detail;
    auto locate = sync(where_am_i);
    std::pair<AsyncLoop*, std::string> first;
    std::pair<AsyncLoop*, std::string> second;
    std::thread a([&] { first = locate(); });
    std::thread b([&] { second = locate(); });
    a.join();
    b.join();
    EXPECT_EQ(first.first, &background_loop());
    EXPECT_EQ(second.first, &background_loop());
    EXPECT_EQ(first.second, "async_loop");
    EXPECT_EQ(second.second, "async_loop");
}

TEST(AsyncLoop, DestroyedUnderABlockedCallerReleasesItWithACancellation) {
    using namespace async_bridges_itest_detail;
    auto loop = std::make_unique<AsyncLoop>();
    loop->start("doomed_loop");
    Event started;
    std::exception_ptr failure;
    std::thread caller([&] {
        try {
            block_on(*loop, announce_and_wait(started));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    ASSERT_TRUE(started.wait(std::chrono::seconds(10)));
    loop.reset();
    caller.join();
    ASSERT_NE(exception_cast<Cancellation>(failure), nullptr);
    EXPECT_EQ(exception_text(failure), "The event loop was destroyed before the task ended");
}

// The caller of block_on may reach its wait only after the loop is gone (it was descheduled after
// the task started): the wait must not touch the destroyed loop.
TEST(AsyncLoop, WaitingOnATaskAfterItsLoopIsGoneGivesTheCancellation) {
    using namespace async_bridges_itest_detail;
    std::optional<Task<void>> task;
    Event started;
    {
        AsyncLoop loop;
        loop.start("doomed_loop");
        task.emplace(spawn(loop, announce_and_wait(started)));
        ASSERT_TRUE(started.wait(std::chrono::seconds(10)));
    }
    std::exception_ptr failure;
    std::thread caller([&] {
        try {
            task->take_blocking();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    caller.join();
    ASSERT_NE(exception_cast<Cancellation>(failure), nullptr);
    EXPECT_EQ(exception_text(failure), "The event loop was destroyed before the task ended");
    // Cancelling it then is a no-op, not a call into the dead loop.
    task->cancel("too late");
    EXPECT_TRUE(task->is_cancelled());
}

TEST(Sync, ReturnsTheResultOrRethrowsTheFailureInTheCaller) {
    using namespace async_bridges_itest_detail;
    auto blocking_add = sync(add);
    EXPECT_EQ(blocking_add(2, 3), 5);
    EXPECT_THROW(blocking_add(-1, 3), ValueError);

    // From the loop's own thread the call would wait for itself.
    auto nested = []() -> awaitable<int> { co_return block_on(add(1, 1)); };
    EXPECT_THROW(block_on(nested()), Error);
}

TEST(SyncGenerator, FetchesItemsLazilyUntilTheGeneratorEnds) {
    using namespace async_bridges_itest_detail;
    int calls = 0;
    auto countdown = sync_generator([&calls](int count) { return Countdown(count, -1, calls); });
    auto items = countdown(3);
    EXPECT_EQ(calls, 0);
    std::vector<int> seen;
    for (int item : items) seen.push_back(item);
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(calls, 4);
    // Once ended, the generator is not asked again.
    EXPECT_EQ(items.next(), std::nullopt);
    EXPECT_EQ(calls, 4);

    auto failing = SyncGenerator(Countdown(3, 2, calls));
    EXPECT_EQ(failing.next(), 3);
    EXPECT_THROW(failing.next(), ValueError);
}

TEST(SyncContextManager, ExitSeesHowTheBlockEnded) {
    using namespace async_bridges_itest_detail;
    struct Row {
        std::string name;
        bool is_entry_failing;
        bool is_swallowing;
        bool is_body_failing;
        std::vector<std::string> calls;
        std::string outcome;
    };
    const std::vector<Row> rows = {
        {"normal end", false, false, false, {"enter", "body got resource", "exit"}, "result 7"},
        {"failure passed on",
         false,
         false,
         true,
         {"enter", "body got resource", "exit with body failed"},
         "ValueError body failed"},
        {"failure swallowed",
         false,
         true,
         true,
         {"enter", "body got resource", "exit with body failed"},
         "no result"},
        {"entry fails", true, false, false, {"enter"}, "ValueError entry failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> calls;
        auto open = sync_contextmanager_func([&](bool is_entry_failing, bool is_swallowing) {
            return Scoped{&calls, is_entry_failing, is_swallowing};
        });
        std::string outcome;
        try {
            std::optional<int> result =
                open(row.is_entry_failing, row.is_swallowing).run([&](const std::string& value) {
                    calls.push_back("body got " + value);
                    if (row.is_body_failing) throw ValueError("body failed");
                    return 7;
                });
            outcome = result ? "result " + std::to_string(*result) : "no result";
        } catch (const ValueError& error) {
            outcome = std::string("ValueError ") + error.what();
        }
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(outcome, row.outcome);
    }
}

TEST(MakeAsync, RunsTheBlockingCallOnAWorkerWhileTheLoopGoesOn) {
    using namespace async_bridges_itest_detail;
    Event released;
    // Blocks until the loop, still free, releases it.
    auto wait_for_release = make_async([&released] {
        const bool is_released = released.wait(std::chrono::seconds(10));
        return std::pair{is_released, current_thread_name()};
    });
    auto main = [&]() -> awaitable<std::pair<bool, std::string>> {
        auto waiting = spawn(wait_for_release());
        co_await pause(5ms);
        released.set();
        co_return co_await waiting.wait();
    };
    const auto [is_released, thread_name] = block_on(main());
    EXPECT_TRUE(is_released);
    EXPECT_EQ(thread_name.rfind("async_worker_", 0), 0U) << thread_name;

    auto failing = make_async(
        [](int value) -> int { throw ValueError("blocking call failed " + std::to_string(value)); });
    EXPECT_THROW(block_on(failing(1)), ValueError);
}

}  // namespace drovanel
