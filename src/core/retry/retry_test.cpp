#include "core/retry/retry.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/processes/process_errors.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/wait.hpp"

namespace drovanel {

namespace retry_test_detail {

using Secs = std::chrono::duration<double>;

// Records every wait instead of sleeping, and every hook call.
struct Recorder {
    std::vector<double> sleeps;
    std::vector<RetryCallState> hook_calls;

    RetryPolicy policy(RetryPolicy base) {
        base.sleeper = [this](Secs sleep) { sleeps.push_back(sleep.count()); };
        base.before_sleep = [this](const RetryCallState& state) { hook_calls.push_back(state); };
        return base;
    }
};

class TransientError : public Error {
  public:
    using Error::Error;
};

}  // namespace retry_test_detail

TEST(Retry, BacksOffExponentiallyThroughTheInjectedSleeperUntilTheCallSucceeds) {
    using retry_test_detail::TransientError;
    retry_test_detail::Recorder recorder;
    const auto policy = recorder.policy({
        .is_retried = retry_if_exception_type<TransientError>(),
        .max_attempts = 10,
        .wait = exponential_backoff(
            {.multiplier = 0.5, .min = std::chrono::seconds(1), .max = std::chrono::seconds(5)}),
    });
    int calls = 0;
    const std::string result = retry(
        policy,
        [&] {
            if (++calls < 6) throw TransientError("attempt " + std::to_string(calls));
            return std::string("done");
        },
        "fetch");

    EXPECT_EQ(result, "done");
    EXPECT_EQ(calls, 6);
    // 0.5 * 2^(n-1), raised to the minimum of 1 s and capped at 5 s.
    EXPECT_EQ(recorder.sleeps, (std::vector<double>{1, 1, 2, 4, 5}));
    ASSERT_EQ(recorder.hook_calls.size(), 5U);
    for (std::size_t i = 0; i < recorder.hook_calls.size(); ++i) {
        const auto& state = recorder.hook_calls[i];
        SCOPED_TRACE("hook call " + std::to_string(i));
        EXPECT_EQ(state.fn_name, "fetch");
        EXPECT_EQ(state.attempt_number, static_cast<int>(i) + 1);
        EXPECT_EQ(exception_text(state.failure), "attempt " + std::to_string(i + 1));
        ASSERT_TRUE(state.upcoming_sleep.has_value());
        EXPECT_EQ(state.upcoming_sleep->count(), recorder.sleeps[i]);
    }
}

TEST(Retry, GivesUpWithTheFailureItselfAsThePolicyDecides) {
    using retry_test_detail::TransientError;
    struct Row {
        std::string name;
        RetryPolicy policy;
        std::function<void(int call)> fail;
        int expected_calls;
    };
    auto fail_transient = [](int call) { throw TransientError("transient " + std::to_string(call)); };
    std::vector<Row> rows = {
        {"last permitted attempt",
         {.is_retried = retry_if_exception_type<TransientError>(), .max_attempts = 3},
         fail_transient,
         3},
        {"a failure that is not retried",
         {.is_retried = retry_if_exception_type<TransientError>(), .max_attempts = 3},
         [](int) { throw ValueError("permanent"); },
         1},
        {"a termination request with the default predicate",
         {.max_attempts = 3},
         [](int) { throw Cancellation("cancelled"); },
         1},
        {"an ordinary error with the default predicate", {.max_attempts = 2}, fail_transient, 2},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        retry_test_detail::Recorder recorder;
        const auto policy = recorder.policy(row.policy);
        int calls = 0;
        std::exception_ptr last_thrown;
        std::exception_ptr caught;
        try {
            retry(policy, [&] {
                try {
                    row.fail(++calls);
                } catch (...) {
                    last_thrown = std::current_exception();
                    throw;
                }
            });
        } catch (...) {
            caught = std::current_exception();
        }
        EXPECT_EQ(calls, row.expected_calls);
        EXPECT_EQ(recorder.hook_calls.size(), static_cast<std::size_t>(row.expected_calls - 1));
        // The very object the last attempt threw, not a wrapper.
        EXPECT_EQ(caught, last_thrown);
    }
}

TEST(Retry, RandomBackoffDrawsBetweenTheMinimumAndTheExponentialWait) {
    std::vector<std::pair<double, double>> ranges;
    auto wait = random_exponential_backoff(
        {.multiplier = 1, .min = std::chrono::seconds(1), .max = std::chrono::seconds(10), .exp_base = 3},
        [&](double low, double high) {
            ranges.emplace_back(low, high);
            return high;
        });
    for (int attempt = 1; attempt <= 4; ++attempt) wait(attempt);
    // Before the second attempt exactly 1 s, then up to 3, 9 and the cap of 10.
    EXPECT_EQ(ranges, (std::vector<std::pair<double, double>>{{1, 1}, {1, 3}, {1, 9}, {1, 10}}));

    auto drawn = random_exponential_backoff({.multiplier = 0.1, .max = std::chrono::seconds(2)});
    for (int attempt = 1; attempt <= 12; ++attempt) {
        const double seconds = drawn(attempt).count();
        EXPECT_GE(seconds, 0);
        EXPECT_LE(seconds, std::min(2.0, 0.1 * (1 << (attempt - 1))));
    }
}

TEST(Retry, NeverGivesUpWithoutAnAttemptLimit) {
    retry_test_detail::Recorder recorder;
    const auto policy =
        recorder.policy({.is_retried = retry_if_exception_type<RemoteCommandConnectionError>()});
    int calls = 0;
    retry(policy, [&] {
        if (++calls < 200) throw RemoteCommandConnectionError("SSH connection error, retrying...");
    });
    EXPECT_EQ(calls, 200);
    // No wait strategy: every wait is zero and the hook says so.
    EXPECT_EQ(recorder.sleeps, std::vector<double>(199, 0.0));
    EXPECT_FALSE(recorder.hook_calls.front().upcoming_sleep.has_value());
}

namespace retry_test_detail {

// A stop event that tells when a wait on it has begun: a wait registers the event's descriptors first.
class WatchedStop final : public ReadOnlyEvent {
  public:
    bool is_set() const override { return event_.is_set(); }
    void add_wait_descriptors(std::vector<int>& descriptors) const override {
        event_.add_wait_descriptors(descriptors);
        is_waited_on_ = true;
    }
    void set() { event_.set(); }
    bool is_waited_on() const { return is_waited_on_; }

  private:
    Event event_;
    mutable std::atomic<bool> is_waited_on_ = false;
};

}  // namespace retry_test_detail

TEST(Retry, AStopEventEndsAWaitUnderWayAndARetryWithoutLimit) {
    struct Row {
        std::string name;
        bool is_set_before;
    };
    for (const Row& row :
         std::vector<Row>{{"set during a long wait", false}, {"set before the failure", true}}) {
        SCOPED_TRACE(row.name);
        auto stop = std::make_shared<retry_test_detail::WatchedStop>();
        if (row.is_set_before) stop->set();
        const RetryPolicy policy{.wait = [](int) { return std::chrono::duration<double>(3600); },
                                 .stop_event = stop};
        int calls = 0;
        // Sets the stop once the retry waits on it, never earlier.
        bool was_set_during_the_wait = false;
        std::thread setter;
        if (!row.is_set_before) {
            setter = std::thread([&] {
                was_set_during_the_wait = test::wait_until([&] { return stop->is_waited_on(); });
                stop->set();
            });
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(retry(policy,
                           [&] {
                               ++calls;
                               throw RemoteCommandConnectionError("unreachable");
                           }),
                     RemoteCommandConnectionError);
        if (setter.joinable()) setter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(calls, 1);
        if (row.is_set_before) {
            EXPECT_FALSE(stop->is_waited_on()) << "a stop set before the failure still waited";
        } else {
            EXPECT_TRUE(was_set_during_the_wait);
        }
    }
}

TEST(RetryLogHooks, WriteTheRetryLineAtTheirLevels) {
    const auto failure =
        std::make_exception_ptr(RemoteCommandConnectionError("SSH connection error, retrying..."));
    const RetryCallState state{.fn_name = "fetch",
                               .attempt_number = 2,
                               .failure = failure,
                               .upcoming_sleep = std::chrono::duration<double>(1.5)};
    const std::string expected =
        "Retrying fetch in 1.50 seconds, attempt 2 after error: drovanel::RemoteCommandConnectionError: SSH "
        "connection error, retrying...";

    struct Row {
        std::string name;
        void (*hook)(const RetryCallState&);
        int level;
    };
    const std::vector<Row> rows = {{"debug", log_before_sleep, log::kDebug.no},
                                   {"error", log_error_before_sleep, log::kError.no},
                                   {"trace", log_trace_before_sleep, log::kTrace.no}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture capture;
        row.hook(state);
        const auto records = capture.records();
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].message, expected);
        EXPECT_EQ(records[0].level.no, row.level);
    }

    // Nothing known: no name, no wait, no failure.
    EXPECT_EQ(retry_message({.attempt_number = 1}),
              "Retrying unknown in 0 seconds, attempt 1 after error: unknown");
}

}  // namespace drovanel
