#pragma once

// Retrying a call with exponential back-off.
//
//   const RetryPolicy policy{
//       .is_retried = retry_if_exception_type<RemoteCommandConnectionError>(),
//       .wait = random_exponential_backoff({.multiplier = 1, .min = 100ms, .max = 5s, .exp_base = 3}),
//       .before_sleep = log_before_sleep,
//   };
//   auto output = retry(policy, [&] { return read_remote_file(path); }, "read_remote_file");
//
// Attempts run on the calling thread; the waits between them block it (through `sleeper`, which tests
// replace) and end early when `stop_event` is set. The failure of the last permitted attempt, or of
// the last one before the stop, leaves as it is, never wrapped.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/errors/errors.hpp"
#include "core/threads/events.hpp"

namespace drovanel {

// What a hook sees before the wait that follows a failed attempt.
struct RetryCallState {
    // The retried function's name; absent when the caller gave none.
    std::optional<std::string> fn_name;
    // The number of the attempt that failed (the first attempt is 1).
    int attempt_number = 0;
    // Its failure; null when there is none.
    std::exception_ptr failure;
    // The coming wait; absent when the policy gives none.
    std::optional<std::chrono::duration<double>> upcoming_sleep;
};

// Exponential waits: `multiplier * exp_base^(attempt - 1)` seconds, kept between `min` and `max`.
struct ExponentialBackoff {
    double multiplier = 1.0;
    std::chrono::duration<double> min{0.0};
    std::chrono::duration<double> max{std::chrono::hours(24 * 365)};
    double exp_base = 2.0;
};

// The wait after a failed attempt (numbered from 1).
using RetryWait = std::function<std::chrono::duration<double>(int attempt_number)>;

// The exponential wait itself.
RetryWait exponential_backoff(ExponentialBackoff backoff);
// A wait drawn evenly between `min` and the exponential wait. `uniform(low, high)` draws the number
// (none: a process-wide random source).
RetryWait random_exponential_backoff(ExponentialBackoff backoff,
                                     std::function<double(double low, double high)> uniform = nullptr);

struct RetryPolicy {
    // Whether a failure is worth another attempt. None: every ordinary error (a std::exception), so
    // termination requests (interrupt, exit, cancellation) are never retried.
    std::function<bool(const std::exception_ptr&)> is_retried;
    // Attempts in all; absent: never give up.
    std::optional<int> max_attempts;
    // None: no wait between attempts.
    RetryWait wait;
    // Called before each wait (the log hooks below, or the caller's own).
    std::function<void(const RetryCallState&)> before_sleep;
    // Blocks for the wait. None: the calling thread sleeps.
    std::function<void(std::chrono::duration<double>)> sleeper;
    // Once set, no more attempts: a wait under way ends and the last failure leaves. This is what
    // ends a retry without attempt limit at shutdown.
    std::shared_ptr<const ReadOnlyEvent> stop_event;
};

// Retries failures of any of these types (and of types derived from them).
template <class... E>
std::function<bool(const std::exception_ptr&)> retry_if_exception_type() {
    return [](const std::exception_ptr& failure) { return ((exception_cast<E>(failure) != nullptr) || ...); };
}

namespace retry_detail {

// Decides what follows a failed attempt: rethrows the failure when it is not retried or was the last
// permitted attempt; otherwise calls the hook and waits.
void after_failure(const RetryPolicy& policy, std::string_view fn_name, int attempt_number,
                   const std::exception_ptr& failure);

}  // namespace retry_detail

// Calls `fn` until it returns, as the policy allows, and returns what it returned.
template <class F>
std::invoke_result_t<F&> retry(const RetryPolicy& policy, F&& fn, std::string_view fn_name = {}) {
    for (int attempt_number = 1;; ++attempt_number) {
        std::exception_ptr failure;
        try {
            return fn();
        } catch (...) {
            failure = std::current_exception();
        }
        retry_detail::after_failure(policy, fn_name, attempt_number, failure);
    }
}

// The failure as the retry lines write it: "{type name}: {text}", or "unknown" for none.
std::string retry_error_text(const std::exception_ptr& failure);
// "Retrying {fn} in {sleep} seconds, attempt {n} after error: {error}".
std::string retry_message(const RetryCallState& state);

// Hooks for `before_sleep`: the same line at debug, error and trace level.
void log_before_sleep(const RetryCallState& state);
void log_error_before_sleep(const RetryCallState& state);
void log_trace_before_sleep(const RetryCallState& state);

}  // namespace drovanel
