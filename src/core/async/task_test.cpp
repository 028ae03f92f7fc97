#include "core/async/task.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/async/event_cancellation.hpp"
#include "core/async/task_group.hpp"
#include "test_support/log_capture.hpp"

namespace drovanel {

namespace async_task_test_detail {

using boost::asio::awaitable;
using namespace std::chrono_literals;

awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Ends only when cancelled.
awaitable<void> sleep_forever() {
    co_await sleep_for(std::chrono::hours(24));
}

awaitable<int> answer_after(std::chrono::milliseconds delay, int value) {
    co_await sleep_for(delay);
    co_return value;
}

awaitable<void> fail_after(std::chrono::milliseconds delay, std::string text) {
    co_await sleep_for(delay);
    throw ValueError(text);
}

// Swallows its cancellation, then cleans up asynchronously.
// What a member that cleans up after its cancellation has got to; read from other threads too.
struct Cleanup {
    std::atomic<bool> is_started = false;
    std::atomic<bool> is_done = false;
};

awaitable<void> clean_up_after_cancellation(Cleanup& cleanup) {
    cleanup.is_started = true;
    try {
        co_await sleep_forever();
    } catch (const boost::system::system_error&) {
    }
    // Cleanup after a cancellation needs a fresh cancellation state.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await sleep_for(std::chrono::milliseconds(2));
    cleanup.is_done = true;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace async_task_test_detail

TEST(Task, RunsOnItsLoopAndGivesItsResultToEveryWaiter) {
    using namespace async_task_test_detail;
    AsyncLoop loop;
    auto main = [&]() -> awaitable<std::vector<int>> {
        auto task = spawn(answer_after(5ms, 42), "answer");
        EXPECT_EQ(task.name(), "answer");
        // Spawned tasks start from the loop's queue, not inside spawn.
        EXPECT_EQ(task.state(), TaskState::PENDING);
        auto first = spawn(task.wait());
        auto second = spawn(task.wait());
        std::vector<int> results;
        results.push_back(co_await first.wait());
        results.push_back(co_await second.wait());
        results.push_back(co_await task.wait());
        co_return results;
    };
    EXPECT_EQ(run_until_complete(loop, main()), (std::vector<int>{42, 42, 42}));

    // Unnamed tasks are numbered.
    auto unnamed = [&]() -> awaitable<std::string> { co_return spawn(answer_after(0ms, 1)).name(); };
    EXPECT_TRUE(async_task_test_detail::starts_with(run_until_complete(loop, unnamed()), "Task-"));
}

TEST(Task, CancellationEndsTheTaskWithItsReason) {
    using namespace async_task_test_detail;
    AsyncLoop loop;
    auto main = [&]() -> awaitable<void> {
        auto sleeping = spawn(sleep_forever(), "sleeping");
        auto not_started = spawn(answer_after(0ms, 1), "not started");
        auto waiter = spawn(sleeping.wait(), "waiter");
        not_started.cancel("too late");
        co_await sleep_for(1ms);
        EXPECT_EQ(sleeping.state(), TaskState::RUNNING);

        // A cancelled waiter leaves the task it waited for alone.
        waiter.cancel();
        co_await waiter.until_done();
        EXPECT_TRUE(waiter.is_cancelled());
        EXPECT_EQ(sleeping.state(), TaskState::RUNNING);

        sleeping.cancel("not needed");
        sleeping.cancel("second reason");
        EXPECT_EQ(sleeping.state(), TaskState::CANCELLING);
        bool is_rethrown = false;
        try {
            co_await sleeping.wait();
        } catch (const Cancellation& cancellation) {
            is_rethrown = true;
            EXPECT_STREQ(cancellation.message(), "not needed");
        }
        EXPECT_TRUE(is_rethrown);
        EXPECT_TRUE(sleeping.is_cancelled());

        EXPECT_TRUE(not_started.is_cancelled());
        EXPECT_EQ(exception_text(not_started.exception()), "too late");
    };
    run_until_complete(loop, main());
}

TEST(Task, RunUntilCompleteRethrowsAndCancelsWhatMainLeftRunning) {
    using namespace async_task_test_detail;
    AsyncLoop loop;
    std::optional<Task<void>> left;
    auto main = [&]() -> awaitable<void> {
        left.emplace(spawn(sleep_forever(), "left behind"));
        co_await fail_after(1ms, "main failed");
    };
    EXPECT_THROW(run_until_complete(loop, main()), ValueError);
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(left->is_cancelled());
    EXPECT_TRUE(loop.unfinished_tasks().empty());
}

TEST(Task, DestroyingTheLoopEndsItsUnfinishedTasks) {
    using namespace async_task_test_detail;
    std::optional<Task<void>> pending;
    {
        AsyncLoop loop;
        pending.emplace(spawn(loop, sleep_forever(), "never run"));
    }
    EXPECT_TRUE(pending->is_cancelled());
    EXPECT_THROW(pending->take_result(), Cancellation);
}

TEST(PropagatingTaskGroup, AFailingChildCancelsItsSiblingsAndTheBodyWithItsReason) {
    using namespace async_task_test_detail;
    AsyncLoop loop;
    test::LogCapture capture;
    std::vector<AnyTask> children;
    std::optional<std::string> body_cancellation;
    auto main = [&]() -> awaitable<void> {
        co_await PropagatingTaskGroup::run("workers", [&](PropagatingTaskGroup& group) -> awaitable<void> {
            children.push_back(group.spawn(sleep_forever(), "sibling"));
            children.push_back(group.spawn(fail_after(1ms, "broken pipe"), "failing"));
            children.push_back(group.spawn(answer_after(0ms, 7), "quick"));
            try {
                co_await sleep_forever();
            } catch (const boost::system::system_error&) {
                body_cancellation = "cancelled";
            }
        });
    };
    try {
        run_until_complete(loop, main());
        ADD_FAILURE() << "the group did not fail";
    } catch (const ExceptionGroup& group) {
        EXPECT_STREQ(group.message(),
                     "unhandled errors in a TaskGroup: see earlier in logs for causal error!");
        ASSERT_EQ(group.exceptions().size(), 1U);
        EXPECT_EQ(exception_text(group.exceptions()[0]), "broken pipe");
    }
    EXPECT_EQ(body_cancellation, "cancelled");
    ASSERT_EQ(children.size(), 3U);
    EXPECT_TRUE(children[0].is_cancelled());
    EXPECT_TRUE(
        starts_with(exception_text(children[0].exception()), "TaskGroup died because: drovanel::ValueError"));
    EXPECT_EQ(children[2].state(), TaskState::DONE);
    int emergency_prints = 0;
    for (const auto& message : capture.messages()) {
        emergency_prints +=
            starts_with(message, "Emergency print of error that caused task group to die:") ? 1 : 0;
    }
    EXPECT_EQ(emergency_prints, 1);
}

TEST(PropagatingTaskGroup, LeavesAsTheOutcomeOfItsMembersDecides) {
    using namespace async_task_test_detail;
    struct Row {
        std::string name;
        std::function<awaitable<void>(PropagatingTaskGroup&)> body;
        std::function<void(const std::exception_ptr&)> check;
        bool is_logged;
    };
    auto expect_group_of = [](std::vector<std::string> texts) {
        return [texts](const std::exception_ptr& failure) {
            const auto* group = exception_cast<ExceptionGroup>(failure);
            ASSERT_NE(group, nullptr) << exception_type_name(failure);
            std::vector<std::string> actual;
            for (const auto& member : group->exceptions()) actual.push_back(exception_text(member));
            EXPECT_EQ(actual, texts);
        };
    };
    std::vector<Row> rows = {
        {"every member returns",
         [](PropagatingTaskGroup& group) -> awaitable<void> {
             group.spawn(answer_after(1ms, 1));
             co_return;
         },
         [](const std::exception_ptr& failure) { EXPECT_EQ(failure, nullptr); }, false},
        {"a child and then the body fail: the children's failures come first",
         [](PropagatingTaskGroup& group) -> awaitable<void> {
             group.spawn(fail_after(0ms, "child"));
             group.spawn(sleep_forever());
             try {
                 co_await sleep_forever();
             } catch (const boost::system::system_error&) {
             }
             throw ValueError("body");
         },
         expect_group_of({"child", "body"}), true},
        {"the body fails alone",
         [](PropagatingTaskGroup& group) -> awaitable<void> {
             group.spawn(sleep_forever());
             throw ValueError("body");
             co_return;
         },
         expect_group_of({"body"}), true},
        {"an interrupt leaves as it is",
         [](PropagatingTaskGroup& group) -> awaitable<void> {
             group.spawn([]() -> awaitable<void> {
                 co_await sleep_for(1ms);
                 throw KeyboardInterrupt("interrupted");
             }());
             co_await sleep_forever();
         },
         [](const std::exception_ptr& failure) {
             EXPECT_NE(exception_cast<KeyboardInterrupt>(failure), nullptr);
         },
         true},
        {"an expected error is not printed",
         [](PropagatingTaskGroup& group) -> awaitable<void> {
             group.spawn([]() -> awaitable<void> {
                 throw ExpectedError("user error");
                 co_return;
             }());
             co_await sleep_forever();
         },
         expect_group_of({"user error"}), false},
        {"the body cancelled from outside leaves as a cancellation",
         [](PropagatingTaskGroup& group) -> awaitable<void> {
             auto child = group.spawn(sleep_forever());
             co_await sleep_for(1ms);
             // The group's owning task is the body's task.
             throw Cancellation("stop now");
         },
         [](const std::exception_ptr& failure) { EXPECT_EQ(exception_text(failure), "stop now"); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AsyncLoop loop;
        test::LogCapture capture;
        std::exception_ptr failure;
        try {
            run_until_complete(loop, PropagatingTaskGroup::run("group", row.body));
        } catch (...) {
            failure = std::current_exception();
        }
        row.check(failure);
        bool is_logged = false;
        for (const auto& message : capture.messages()) {
            is_logged = is_logged || starts_with(message, "Emergency print");
        }
        EXPECT_EQ(is_logged, row.is_logged);
        EXPECT_TRUE(loop.unfinished_tasks().empty());
    }
}

TEST(PropagatingTaskGroup, ACancelledWaiterCancelsTheMembersAndWaitsForThem) {
    using namespace async_task_test_detail;
    AsyncLoop loop;
    std::vector<AnyTask> children;
    Cleanup cleanup;
    auto main = [&]() -> awaitable<void> {
        auto runner =
            spawn(PropagatingTaskGroup::run("outer", [&](PropagatingTaskGroup& group) -> awaitable<void> {
                children.push_back(group.spawn(clean_up_after_cancellation(cleanup), "cleaning up"));
                co_await sleep_forever();
            }));
        // A member cancelled before it ran has nothing to clean up: cancel one that is running.
        while (!cleanup.is_started) co_await sleep_for(1ms);
        runner.cancel("shutting down");
        co_await runner.until_done();
        EXPECT_TRUE(runner.is_cancelled());
        EXPECT_EQ(exception_text(runner.exception()), "shutting down");
    };
    run_until_complete(loop, main());
    EXPECT_TRUE(cleanup.is_done);
    ASSERT_EQ(children.size(), 1U);
    EXPECT_TRUE(children[0].is_done());
}

// A concurrency group's shutdown reaches asynchronous code: the task group it owns ends, members
// included, without any thread waiting for the event.
TEST(CancelOnEvent, AStopEventSetOnAnotherThreadEndsATaskGroupAndItsMembers) {
    using namespace async_task_test_detail;
    for (bool is_set_before : {false, true}) {
        SCOPED_TRACE(is_set_before ? "set before the bridge" : "set while the group runs");
        AsyncLoop loop;
        auto stop = ShutdownEvent::from_parent(ShutdownEvent::build_root());
        if (is_set_before) {
            stop->set();
        }
        Cleanup cleanup;
        std::thread setter;
        auto main = [&]() -> awaitable<void> {
            auto runner =
                spawn(PropagatingTaskGroup::run("owned", [&](PropagatingTaskGroup& group) -> awaitable<void> {
                    group.spawn(clean_up_after_cancellation(cleanup), "member");
                    co_await sleep_forever();
                }));
            CancelOnEvent bridge(AsyncLoop::current_or_throw(), stop, runner,
                                 "The owning group is shutting down");
            setter = std::thread([&] {
                while (!is_set_before && !cleanup.is_started) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                stop->set();
            });
            co_await runner.until_done();
            EXPECT_TRUE(runner.is_cancelled());
            EXPECT_EQ(exception_text(runner.exception()), "The owning group is shutting down");
        };
        run_until_complete(loop, main());
        setter.join();
        // A member that had started was cancelled and cleaned up.
        if (!is_set_before) {
            EXPECT_TRUE(cleanup.is_done);
        }
    }
}

TEST(PropagatingTaskGroup, RefusesChildrenOnceAborted) {
    using namespace async_task_test_detail;
    AsyncLoop loop;
    bool is_refused = false;
    auto body = [&](PropagatingTaskGroup& group) -> awaitable<void> {
        group.spawn(fail_after(0ms, "first"));
        try {
            co_await sleep_forever();
        } catch (const boost::system::system_error&) {
        }
        try {
            group.spawn(answer_after(0ms, 1));
        } catch (const Error&) {
            is_refused = true;
        }
    };
    EXPECT_THROW(run_until_complete(loop, PropagatingTaskGroup::run("refusing", body)), ExceptionGroup);
    EXPECT_TRUE(is_refused);
}

TEST(PropagatingTaskGroup, AfterTheShutdownNoticeDyingGroupsStayQuiet) {
    using namespace async_task_test_detail;
    // The notice is process-wide and permanent: give it a process of its own.
    EXPECT_EXIT(
        {
            notify_task_groups_of_shutdown();
            AsyncLoop loop;
            test::LogCapture capture;
            auto body = [](PropagatingTaskGroup& group) -> awaitable<void> {
                group.spawn(fail_after(0ms, "late failure"));
                co_return;
            };
            bool is_group_thrown = false;
            try {
                run_until_complete(loop, PropagatingTaskGroup::run("quiet", body));
            } catch (const ExceptionGroup&) {
                is_group_thrown = true;
            }
            std::_Exit(is_group_thrown && capture.messages().empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SafeCancel, CollectsWhatTheCancelledTasksLeftBehind) {
    using namespace async_task_test_detail;
    // Each task ignores its cancellation and then ends as the row says.
    auto ending = [](std::function<void()> end) -> awaitable<void> {
        try {
            co_await sleep_forever();
        } catch (const boost::system::system_error&) {
        }
        end();
    };
    struct Row {
        std::string name;
        std::vector<std::function<void()>> ends;
        ExceptionTypes ignored;
        std::function<void(const std::exception_ptr&)> check;
    };
    auto rethrow_cancellation = [] { throw Cancellation("cancelled"); };
    std::vector<Row> rows = {
        {"all end by cancellation",
         {rethrow_cancellation, rethrow_cancellation},
         {},
         [](const std::exception_ptr& failure) { EXPECT_EQ(failure, nullptr); }},
        {"two different errors",
         {[] { throw ValueError("one"); }, [] { throw TypeError("two"); }},
         {},
         [](const std::exception_ptr& failure) {
             const auto* group = exception_cast<ExceptionGroup>(failure);
             ASSERT_NE(group, nullptr);
             EXPECT_STREQ(group->message(), "Multiple exceptions in task group while canceling");
             EXPECT_EQ(group->exceptions().size(), 2U);
         }},
        {"the first error's type ignored",
         {[] { throw ValueError("one"); }, [] { throw TypeError("two"); }},
         ExceptionTypes::of<ValueError>(),
         [](const std::exception_ptr& failure) { EXPECT_NE(exception_cast<TypeError>(failure), nullptr); }},
        {"a group flattened, its cancellations skipped",
         {[] {
              std::rethrow_exception(make_exception_group(
                  "inner",
                  {std::make_exception_ptr(Cancellation("c")), std::make_exception_ptr(TypeError("t"))}));
          },
          [] {}},
         {},
         [](const std::exception_ptr& failure) { EXPECT_EQ(exception_text(failure), "t"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AsyncLoop loop;
        std::exception_ptr failure;
        std::vector<std::string> messages;
        auto main = [&]() -> awaitable<void> {
            std::vector<AnyTask> tasks;
            for (const auto& end : row.ends) tasks.push_back(spawn(ending(end)));
            co_await sleep_for(1ms);
            try {
                co_await safe_cancel_multiple_and_wait_for_cleanup(tasks, "tidy up", row.ignored);
            } catch (...) {
                failure = std::current_exception();
            }
            for (const auto& task : tasks) EXPECT_TRUE(task.is_done());
        };
        run_until_complete(loop, main());
        row.check(failure);
    }

    // The text names who cancelled, then the caller's message.
    AsyncLoop loop;
    auto main = [&]() -> awaitable<void> {
        auto task = spawn(sleep_forever());
        safe_cancel(task, "because");
        co_await task.until_done();
        const std::string text = exception_text(task.exception());
        EXPECT_TRUE(starts_with(text, "Task canceled by: \n ")) << text;
        EXPECT_NE(text.find("SafeCancel"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - std::string("\nOriginal message: because").size()),
                  "\nOriginal message: because");
    };
    run_until_complete(loop, main());
}

}  // namespace drovanel
