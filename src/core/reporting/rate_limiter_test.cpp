#include "core/reporting/rate_limiter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovanel::reporting::rate_limiter_test {

// A clock the test moves by hand.
struct FakeClock {
    double now = 1000.0;
    MonotonicClock function() {
        return [this] { return now; };
    }
};

Hint exception_hint(std::string type, std::string value) {
    Hint hint;
    hint.exc_info = ExceptionInfo{std::move(type), std::move(value), ""};
    return hint;
}

std::string reason_of(const std::optional<Event>& event) {
    if (!event) return "dropped";
    return (*event)["extra"]["rate_limiter"]["reason_to_allow"].get<std::string>();
}

TEST(SentryEventRateLimiter, TwoFreeThenWaitsOfSixtyOneHundredTwentyOneHundredEighty) {
    FakeClock clock;
    SentryEventRateLimiter limiter({.clock = clock.function()});
    const Hint hint = exception_hint("drovanel::ValueError", "bad input");
    struct Row {
        double seconds_later;  // since the previous row
        std::string expected;
    };
    const std::vector<Row> rows = {
        {0.0, "initial"},         {0.2, "initial_grace_period"},
        {0.2, "dropped"},         {0.2, "dropped"},
        {0.2, "dropped"},         {59.3, "dropped"},         // 59.9 s after the second report
        {0.1, "timeout_elapsed"},                            // 60 s after it
        {119.9, "dropped"},       {0.1, "timeout_elapsed"},  // 120 s
        {179.9, "dropped"},       {0.1, "timeout_elapsed"},  // 180 s
    };
    for (std::size_t index = 0; index < rows.size(); ++index) {
        SCOPED_TRACE("report " + std::to_string(index + 1));
        clock.now += rows[index].seconds_later;
        EXPECT_EQ(reason_of(limiter.before_send(make_event(), hint)), rows[index].expected);
    }
}

TEST(SentryEventRateLimiter, AnnotatesWhatItLetsThrough) {
    FakeClock clock;
    SentryEventRateLimiter limiter({.clock = clock.function()});
    const Hint hint = exception_hint("drovanel::ValueError", "bad input");
    limiter.before_send(make_event(), hint);
    limiter.before_send(make_event(), hint);
    limiter.before_send(make_event(), hint);  // throttled
    clock.now += 75;
    auto event = limiter.before_send(make_event(), hint);
    ASSERT_TRUE(event);
    const auto& info = (*event)["extra"]["rate_limiter"];
    EXPECT_EQ(info["reason_to_allow"], "timeout_elapsed");
    EXPECT_EQ(info["application"],
              json::Json::parse(R"({"total_throttled":1,"total_sent":2,"total_tracked":1})"));
    EXPECT_EQ(
        info["instance"],
        json::Json::parse(
            R"({"since_last_report":75.0,"throttled_since_last_report":1,"total_throttled":1,"total_sent":2})"));
    EXPECT_EQ((*event)["tags"]["rate_limiter_reason_to_allow"], "timeout_elapsed");
}

TEST(SentryEventRateLimiter, KeysOnTypeAndTextOrOnMessageAndLocation) {
    FakeClock clock;
    SentryEventRateLimiter limiter(
        {.pass_thru_exception_types = {"drovanel::KeyboardInterrupt"}, .clock = clock.function()});
    auto log_event = [](std::string message, std::string location) {
        Event event = make_event();
        event["logentry"] = {{"message", message}};
        if (!location.empty()) event["extra"] = {{"extra", {{"full_location", location}}}};
        return event;
    };
    struct Row {
        std::string name;
        Event event;
        Hint hint;
        std::string expected;
    };
    // Every row is sent three times: the third send shows whether the key was shared.
    const std::vector<Row> rows = {
        {"exception a", make_event(), exception_hint("drovanel::ValueError", "a"), "dropped"},
        {"same type, other text", make_event(), exception_hint("drovanel::ValueError", "b"), "dropped"},
        {"pass-through type", make_event(), exception_hint("drovanel::KeyboardInterrupt", "x"), "pass_thru"},
        {"message without location", log_event("Failed to sync", ""), Hint{}, "no_rate_limit_info"},
        {"message at a location", log_event("  \nFailed to sync\nline two", " src/a.cpp:3:f "), Hint{},
         "dropped"},
        {"same first line elsewhere", log_event("Failed to sync", "src/b.cpp:9:g"), Hint{}, "dropped"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        limiter.before_send(row.event, row.hint);
        limiter.before_send(row.event, row.hint);
        EXPECT_EQ(reason_of(limiter.before_send(row.event, row.hint)), row.expected);
    }
    EXPECT_EQ(limiter.tracked_count(), 4U);
}

TEST(SentryEventRateLimiter, StopsTrackingNewKeysAtTheLimit) {
    FakeClock clock;
    SentryEventRateLimiter limiter({.clock = clock.function()});
    for (int index = 0; index < 10000; ++index) {
        limiter.before_send(make_event(), exception_hint("drovanel::ValueError", std::to_string(index)));
    }
    ASSERT_EQ(limiter.tracked_count(), 10000U);
    const Hint fresh = exception_hint("drovanel::TypeError", "new");
    EXPECT_EQ(reason_of(limiter.before_send(make_event(), fresh)), "too_many_tracked_exceptions");
    EXPECT_EQ(reason_of(limiter.before_send(make_event(), fresh)), "too_many_tracked_exceptions");
    EXPECT_EQ(reason_of(limiter.before_send(make_event(), fresh)), "too_many_tracked_exceptions");
    EXPECT_EQ(limiter.tracked_count(), 10000U);
}

}  // namespace drovanel::reporting::rate_limiter_test
