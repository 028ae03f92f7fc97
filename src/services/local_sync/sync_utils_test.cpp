#include "services/local_sync/sync_utils.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"

namespace drovanel {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(SyncPaths, IsPathUnderAnyComparesWholeComponentsAsWritten) {
    struct Row {
        std::string name;
        std::filesystem::path query;
        Paths search;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"equal", "/repo", {"/repo"}, true},
        {"equal with a trailing slash", "/repo/", {"/repo"}, true},
        {"nested", "/repo/src/a.cpp", {"/other", "/repo"}, true},
        {"sibling sharing a prefix of letters", "/repository/a", {"/repo"}, false},
        {"parent of a search path", "/repo", {"/repo/src"}, false},
        {"no search paths", "/repo", {}, false},
        {"dot-dot is not resolved into the search path", "a/../b", {"b"}, false},
        {"dot-dot is not resolved out of the search path", "a/../b", {"a"}, true},
        {"relative against absolute", "repo/a", {"/repo"}, false},
        {"absolute against relative", "/repo/a", {"repo"}, false},
        {"repeated slashes and dots are no parts", "/repo//./src/a", {"/repo/src/"}, true},
        {"the root holds every absolute path", "/repo/a", {"/"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_path_under_any(row.query, row.search), row.expected);
    }
}

TEST(SyncPaths, SimplifyRootWatcherPathsKeepsOnlyTheOutermostOfEachTree) {
    struct Row {
        std::string name;
        Paths input;
        Paths expected;
    };
    const std::vector<Row> rows = {
        {"nested chain, deepest first", {"/r/a/b", "/r/a", "/r"}, {"/r"}},
        {"siblings and a child of the first", {"/r/a", "/r/b", "/r/a/c"}, {"/r/a", "/r/b"}},
        {"repeated path", {"/r/a", "/r/a"}, {"/r/a"}},
        {"equal depths keep input order", {"/r/b", "/r/a", "/s"}, {"/s", "/r/b", "/r/a"}},
        {"sibling sharing a prefix of letters", {"/repo", "/repository"}, {"/repo", "/repository"}},
        {"empty", {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(simplify_root_watcher_paths(row.input), row.expected);
    }
}

TEST(SyncNotices, PauseNoticesAreToldApartInInputOrder) {
    const LocalSyncNoticeOfPause pause_a{{"git", "a"}};
    const LocalSyncNoticeOfPause pause_b{{"files", "b"}};
    const LocalSyncNoticeOfWarning warning_c{{"health", "c"}};
    const LocalSyncNoticeOfWarning warning_d{{"git", "d"}};
    const std::vector<LocalSyncNoticeUnion> mixed = {warning_c, pause_a, warning_d, pause_b};

    const auto separated = separate_pause_notices(mixed);
    EXPECT_EQ(separated.pause_notices, (std::vector{pause_a, pause_b}));
    EXPECT_EQ(separated.other_notices, (std::vector<LocalSyncNonPausingNoticeUnion>{warning_c, warning_d}));

    EXPECT_TRUE(is_pause_necessary(mixed));
    EXPECT_FALSE(is_pause_necessary({warning_c, warning_d}));
    EXPECT_FALSE(is_pause_necessary({}));
}

TEST(LazilySetCallback, CallsTheCallbackSetOnceAndRefusesMisuse) {
    LazilySetCallback<int(int, const std::string&)> callback;
    EXPECT_THROW(callback(1, "x"), AssertionError);

    callback.set_once([](int n, const std::string& s) { return n + static_cast<int>(s.size()); });
    EXPECT_EQ(callback(2, "abc"), 5);
    EXPECT_THROW(callback.set_once([](int, const std::string&) { return 0; }), AssertionError);
    EXPECT_EQ(callback(2, "abc"), 5);  // the first callback stays
}

TEST(MonotonicEpochClock, ReadsAsEpochSecondsAndNeverGoesBack) {
    const double wall =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double first = monotonic_epoch_time();
    // Started at load, so not after the wall clock now; within a day of it.
    EXPECT_LE(first, wall + 1.0);
    EXPECT_GT(first, wall - 86400.0);
    double previous = first;
    for (int i = 0; i < 1000; ++i) {
        const double next = monotonic_epoch_time();
        ASSERT_GE(next, previous);
        previous = next;
    }
}

TEST(LockPolling, TakesAFreeLockAndGivesUpOnAHeldOneOnceStopped) {
    TimedLock mutex;
    Event stop;
    {
        auto held = poll_for_is_lock_acquired_or_give_up_on_stop_event(mutex, stop);
        EXPECT_TRUE(held.owns_lock());
    }
    EXPECT_TRUE(mutex.try_lock());  // released at the end of the scope

    // Held elsewhere: the attempts repeat until the stop event is set, then give up without it.
    bool owned = true;
    std::thread waiter([&] {
        auto held = poll_for_is_lock_acquired_or_give_up_on_stop_event(mutex, stop, Seconds(0.01));
        owned = held.owns_lock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.set();
    waiter.join();
    EXPECT_FALSE(owned);
    mutex.unlock();
}

}  // namespace
}  // namespace drovanel
