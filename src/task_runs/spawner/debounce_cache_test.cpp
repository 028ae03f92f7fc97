#include "task_runs/spawner/debounce_cache.hpp"

#include <string>

#include <gtest/gtest.h>

namespace drovanel {
namespace debounce_cache_test_detail {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(DebounceCache, AnEventPassesOncePerIntervalAndTheOldestIsForgottenFirst) {
    const Clock::time_point t0{};
    struct Step {
        const char* name;
        const char* event;
        std::chrono::milliseconds at;
        bool passes;
    };
    DebounceCache<std::string> cache(500ms, 2);
    const Step steps[] = {
        {"first sight", "a", 0ms, true},
        {"within the interval", "a", 499ms, false},
        {"at the interval", "a", 500ms, true},
        {"the interval counts from the last pass", "a", 999ms, false},
        {"another event", "b", 999ms, true},
        {"a third evicts the oldest, a", "c", 1000ms, true},
        {"a, forgotten, passes again at once", "a", 1001ms, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(cache.debounce(step.event, t0 + step.at), step.passes);
        EXPECT_LE(cache.size(), 2u);
    }
    // a came back and evicted b, the oldest then.
    EXPECT_FALSE(cache.get("b").has_value());
    EXPECT_EQ(cache.get("c"), t0 + 1000ms);
}

TEST(DebounceCache, ReAddingMovesAnEventToTheNewestEnd) {
    const Clock::time_point t0{};
    DebounceCache<int> cache(1s, 2);
    cache.add(1, t0);
    cache.add(2, t0 + 1ms);
    cache.add(1, t0 + 2ms);  // 1 is now the newest
    cache.add(3, t0 + 3ms);  // so 2 goes
    EXPECT_EQ(cache.get(1), t0 + 2ms);
    EXPECT_FALSE(cache.get(2).has_value());
    EXPECT_EQ(cache.size(), 2u);
}

}  // namespace debounce_cache_test_detail
}  // namespace drovanel
