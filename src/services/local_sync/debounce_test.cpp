#include "services/local_sync/debounce.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// A session's pieces: its group (entered for the test's length), the observer's stop event and the
// threading context on it.
struct DebounceSession {
    ConcurrencyGroup group{"local_sync_session_for_test"};
    std::shared_ptr<Event> stop = std::make_shared<Event>();
    std::shared_ptr<BundledThreadingContext> context = std::make_shared<BundledThreadingContext>(stop);

    DebounceSession() { group.enter(); }
    ~DebounceSession() {
        stop->set();
        group.shutdown();
        group.exit();
    }
};

// Records when the callback ran.
struct Firings {
    std::mutex mutex;
    std::vector<SteadyTime> times;

    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex);
            times.push_back(std::chrono::steady_clock::now());
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
    SteadyTime at(std::size_t i) {
        std::lock_guard lock(mutex);
        return times.at(i);
    }
};

double seconds_between(SteadyTime from, SteadyTime to) {
    return std::chrono::duration<double>(to - from).count();
}

TEST(OneShotTimer, IsPendingWhileItsFunctionRunsAndFinishedAfter) {
    DebounceSession session;
    auto runner = DeadlineTimerThread::start_in(session.group, "timer", session.stop);
    Event entered;
    Event release;
    auto timer = std::make_shared<OneShotTimer>(
        "t", Seconds(0.01),
        [&] {
            entered.set();
            release.wait(Seconds(60));
        },
        runner);
    EXPECT_FALSE(timer->is_pending());  // not started
    timer->start();
    ASSERT_TRUE(entered.wait(Seconds(60)));
    EXPECT_TRUE(timer->is_pending());
    EXPECT_FALSE(timer->is_finished());
    release.set();
    EXPECT_TRUE(test::wait_until([&] { return timer->is_finished(); }));
    EXPECT_FALSE(timer->is_pending());
    EXPECT_THROW(timer->start(), AssertionError);
    runner->close();
}

TEST(BundledThreadingContext, HoldsOneTimerPerNameAndStartsNoneOnceStopped) {
    DebounceSession session;
    // A runner holds one timer at a time, as one controller does: each timer here has its own.
    std::vector<std::shared_ptr<DeadlineTimerThread>> runners;
    std::atomic<int> ran{0};
    auto make = [&](const std::string& name) {
        runners.push_back(DeadlineTimerThread::start_in(session.group, "timer", session.stop));
        return std::make_shared<OneShotTimer>(
            name, Seconds(60), [&] { ++ran; }, runners.back());
    };

    try {
        session.context->register_and_start_timer(make(""));
        FAIL() << "a nameless timer was registered";
    } catch (const AssertionError& error) {
        EXPECT_STREQ(error.what(), "Timer must have a name to be registered");
    }

    auto first = make("batch");
    auto second = make("batch");
    auto other = make("health");
    EXPECT_TRUE(session.context->register_and_start_timer(first));
    EXPECT_TRUE(session.context->register_and_start_timer(second));
    EXPECT_TRUE(session.context->register_and_start_timer(other));
    auto timers = session.context->timers();
    ASSERT_EQ(timers.size(), 2U);
    EXPECT_EQ(timers.at("batch"), second);

    // Unregistering goes by name, whichever timer holds it.
    session.context->unregister_timer(*first);
    EXPECT_EQ(session.context->timers().count("batch"), 0U);
    EXPECT_TRUE(second->is_pending());

    session.context->stop_all_timers();
    EXPECT_TRUE(session.context->timers().empty());
    EXPECT_TRUE(other->is_finished());

    session.stop->set();
    auto late = make("late");
    EXPECT_FALSE(session.context->register_and_start_timer(late));
    EXPECT_FALSE(late->is_pending());
    EXPECT_TRUE(session.context->timers().empty());
    EXPECT_EQ(ran.load(), 0);
    for (const auto& runner : runners) runner->close();
}

TEST(DebounceController, FiresOnceAfterABurstHasBeenQuiet) {
    struct Row {
        std::string name;
        Seconds debounce;
        Seconds max_debounce;
        int events;
        std::chrono::milliseconds gap;
        // The events after which the firing is due; the callback may not run sooner.
        int due_after_event;
        int bounces;
    };
    const std::vector<Row> rows = {
        {"each event pushes the firing back", Seconds(1.0), Seconds(5.0), 5, std::chrono::milliseconds(50), 5,
         5},
        // Past the maximum (any time at all here) an event leaves the first timer's deadline alone.
        {"maximum of zero", Seconds(1.0), Seconds(0.0), 3, std::chrono::milliseconds(50), 1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DebounceSession session;
        Firings firings;
        DebounceController debounce(session.context, session.group, "batch", firings.callback(), row.debounce,
                                    row.max_debounce);
        std::vector<SteadyTime> events;
        for (int i = 0; i < row.events; ++i) {
            if (i > 0) std::this_thread::sleep_for(row.gap);
            events.push_back(std::chrono::steady_clock::now());
            debounce.start_or_bounce();
        }
        ASSERT_TRUE(test::wait_until([&] { return firings.count() > 0 && !debounce.is_pending(); }));
        EXPECT_GE(seconds_between(events.at(row.due_after_event - 1), firings.at(0)), row.debounce.count());
        // Fired and not restarted: no timer is left that could run the callback again.
        EXPECT_EQ(firings.count(), 1U);
        const std::string description = debounce.describe();
        EXPECT_NE(description.find("state=externally_cancelled"), std::string::npos) << description;
        EXPECT_NE(description.find("bounces=" + std::to_string(row.bounces) + ")"), std::string::npos)
            << description;
    }
}

TEST(DebounceController, DescribeShowsStateElapsedTimesAndBounces) {
    DebounceSession session;
    double now = 100.0;
    DebounceController debounce(
        session.context, session.group, "batch", [] {}, Seconds(60), Seconds(5.0), [&] { return now; });
    EXPECT_EQ(debounce.describe(),
              "DebounceController(name=batch, state=clear, total_elapsed_seconds=0.0000s, "
              "elapsed_since_last_debounce_seconds=0.0000s, bounces=0)");

    debounce.start_or_bounce();
    now = 100.25;
    debounce.start_or_bounce();
    now = 101.5;
    EXPECT_FALSE(debounce.is_max_debounce_exceeded());
    EXPECT_EQ(debounce.describe(),
              "DebounceController(name=batch, state=pending, total_elapsed_seconds=1.5000s, "
              "elapsed_since_last_debounce_seconds=1.2500s, bounces=2)");
    EXPECT_EQ(session.context->timers().size(), 1U);

    // A restart begins a new burst and a new timer even while one is pending.
    debounce.restart();
    now = 102.0;
    EXPECT_NEAR(debounce.total_elapsed_seconds(), 0.5, 1e-9);
    EXPECT_NE(debounce.describe().find("bounces=3)"), std::string::npos);

    now = 107.0;
    EXPECT_TRUE(debounce.is_max_debounce_exceeded());
    debounce.start_or_bounce();  // past the maximum: the timer keeps its deadline
    EXPECT_NE(debounce.describe().find("state=pending"), std::string::npos);
    EXPECT_NE(debounce.describe().find("bounces=3)"), std::string::npos);

    debounce.clear();
    EXPECT_EQ(debounce.describe(),
              "DebounceController(name=batch, state=clear, total_elapsed_seconds=0.0000s, "
              "elapsed_since_last_debounce_seconds=0.0000s, bounces=0)");
    EXPECT_TRUE(session.context->timers().empty());
}

TEST(DebounceController, StartsNoTimerOnceTheSessionIsStopping) {
    DebounceSession session;
    Firings firings;
    DebounceController debounce(session.context, session.group, "batch", firings.callback(), Seconds(0.01));
    debounce.start_or_bounce();
    session.context->stop_all_timers();
    session.stop->set();
    EXPECT_NE(debounce.describe().find("state=externally_cancelled"), std::string::npos);

    debounce.start_or_bounce();
    EXPECT_FALSE(debounce.is_pending());
    const std::string description = debounce.describe();
    EXPECT_NE(description.find("state=clear"), std::string::npos) << description;
    EXPECT_NE(description.find("bounces=2)"), std::string::npos) << description;
    EXPECT_TRUE(session.context->timers().empty());
}

TEST(DebounceController, ASessionGroupShuttingDownEndsItsTimerThreadWithoutFiring) {
    DebounceSession session;
    Firings firings;
    DebounceController debounce(session.context, session.group, "batch", firings.callback(), Seconds(60));
    debounce.start_or_bounce();
    ASSERT_TRUE(debounce.is_pending());

    session.group.shutdown();
    // The thread lets go of its timer as it ends; one started later can never run either.
    ASSERT_TRUE(test::wait_until([&] { return !debounce.is_pending(); }));
    debounce.start_or_bounce();
    EXPECT_FALSE(debounce.is_pending());
    EXPECT_EQ(firings.count(), 0U);
    // The session's exit then finds no thread left to wait for.
}

TEST(DebounceController, AnEventDuringTheCallbackStartsAnotherTimer) {
    DebounceSession session;
    std::atomic<int> runs{0};
    std::unique_ptr<DebounceController> debounce;
    debounce = std::make_unique<DebounceController>(
        session.context, session.group, "batch",
        [&] {
            // Still pending while running, so this bounces: the running timer is let go of and a new one set.
            if (++runs == 1) debounce->start_or_bounce();
        },
        Seconds(0.01), Seconds(5.0));
    debounce->start_or_bounce();
    ASSERT_TRUE(test::wait_until([&] { return runs.load() == 2 && !debounce->is_pending(); }));
    EXPECT_NE(debounce->describe().find("bounces=2)"), std::string::npos) << debounce->describe();
    EXPECT_EQ(session.context->timers().size(), 1U);
}

// The callback belongs to the controller's owner: it must not outlive the controller.
TEST(DebounceController, DestroyingItWaitsForARunningCallback) {
    DebounceSession session;
    Event entered;
    Event released;
    std::string seen_from_callback;
    DebounceController* controller = nullptr;
    auto owned = std::make_unique<DebounceController>(
        session.context, session.group, "batch",
        [&] {
            entered.set();
            released.wait(Seconds(60));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen_from_callback = controller->name();
        },
        Seconds(0.01));
    controller = owned.get();
    controller->start_or_bounce();
    ASSERT_TRUE(entered.wait(Seconds(60)));
    std::thread destroyer([&] { owned.reset(); });
    released.set();
    destroyer.join();
    EXPECT_EQ(seen_from_callback, "batch");
}

}  // namespace
}  // namespace drovanel
