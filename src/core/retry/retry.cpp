#include "core/retry/retry.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace drovanel {

namespace retry_detail {

double draw_uniform(double low, double high) {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    const std::lock_guard lock(mutex);
    return std::uniform_real_distribution<double>(low, high)(engine);
}

void after_failure(const RetryPolicy& policy, std::string_view fn_name, int attempt_number,
                   const std::exception_ptr& failure) {
    const bool is_retried =
        policy.is_retried ? policy.is_retried(failure) : exception_cast<std::exception>(failure) != nullptr;
    auto is_stopped = [&] { return policy.stop_event != nullptr && policy.stop_event->is_set(); };
    if (!is_retried || (policy.max_attempts.has_value() && attempt_number >= *policy.max_attempts) ||
        is_stopped()) {
        std::rethrow_exception(failure);
    }
    RetryCallState state{
        .fn_name = fn_name.empty() ? std::nullopt : std::optional<std::string>(fn_name),
        .attempt_number = attempt_number,
        .failure = failure,
        .upcoming_sleep = policy.wait ? std::optional(policy.wait(attempt_number)) : std::nullopt,
    };
    if (policy.before_sleep) {
        policy.before_sleep(state);
    }
    const auto sleep = state.upcoming_sleep.value_or(std::chrono::duration<double>(0));
    if (policy.sleeper) {
        policy.sleeper(sleep);
    } else if (policy.stop_event != nullptr) {
        policy.stop_event->wait(sleep);
    } else if (sleep.count() > 0) {
        std::this_thread::sleep_for(sleep);
    }
    if (is_stopped()) {
        std::rethrow_exception(failure);
    }
}

}  // namespace retry_detail

RetryWait exponential_backoff(ExponentialBackoff backoff) {
    return [backoff](int attempt_number) {
        const double seconds = backoff.multiplier * std::pow(backoff.exp_base, attempt_number - 1);
        const double low = std::max(0.0, backoff.min.count());
        // Past the range of a double the wait is simply the maximum.
        const double high =
            std::isfinite(seconds) ? std::min(seconds, backoff.max.count()) : backoff.max.count();
        return std::chrono::duration<double>(std::max(low, high));
    };
}

RetryWait random_exponential_backoff(ExponentialBackoff backoff,
                                     std::function<double(double low, double high)> uniform) {
    auto exponential = exponential_backoff(backoff);
    if (!uniform) {
        uniform = retry_detail::draw_uniform;
    }
    return [backoff, exponential = std::move(exponential), uniform = std::move(uniform)](int attempt_number) {
        const double high = exponential(attempt_number).count();
        const double low = std::min(std::max(0.0, backoff.min.count()), high);
        return std::chrono::duration<double>(uniform(low, high));
    };
}

std::string retry_error_text(const std::exception_ptr& failure) {
    if (!failure) {
        return "unknown";
    }
    return exception_type_name(failure) + ": " + exception_text(failure);
}

std::string retry_message(const RetryCallState& state) {
    const std::string sleep =
        state.upcoming_sleep.has_value() ? fmt::format("{:.2f}", state.upcoming_sleep->count()) : "0";
    return fmt::format("Retrying {} in {} seconds, attempt {} after error: {}",
                       state.fn_name.value_or("unknown"), sleep, state.attempt_number,
                       retry_error_text(state.failure));
}

void log_before_sleep(const RetryCallState& state) {
    log::debug("{}", retry_message(state));
}

void log_error_before_sleep(const RetryCallState& state) {
    log::error("{}", retry_message(state));
}

void log_trace_before_sleep(const RetryCallState& state) {
    log::trace("{}", retry_message(state));
}

}  // namespace drovanel
