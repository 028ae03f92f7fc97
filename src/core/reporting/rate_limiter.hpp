#pragma once

// The last before-send hook: lets each kind of report through twice, then at most once per 60 s,
// 120 s, 180 s and so on, each wait counted from the previous report of that kind.
//
// A kind is the exception's type and text when the report has an exception, else the first line
// of its log message together with the record's `full_location`. Reports with neither pass.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/reporting/sentry_event.hpp"

namespace drovanel::reporting {

// Monotonic seconds.
using MonotonicClock = std::function<double()>;
MonotonicClock steady_monotonic_clock();

struct ExceptionKey {
    std::optional<std::string> exception_type;  // absent for a report without exception
    // The exception's text; for a report without exception, its log fingerprint.
    std::vector<std::string> exception_args;

    static ExceptionKey from_exception(const ExceptionInfo& info);
    static ExceptionKey from_fingerprint(std::string fingerprint);
    auto operator<=>(const ExceptionKey&) const = default;
};

struct ExceptionHistory {
    int total_sent = 0;
    int total_throttled = 0;
    std::optional<double> last_reported_at;
    int throttled_since_last_report = 0;

    // Infinite when nothing was reported yet.
    double since_last_report(double now) const {
        return last_reported_at ? now - *last_reported_at : std::numeric_limits<double>::infinity();
    }
    void record_throttled() {
        ++total_throttled;
        ++throttled_since_last_report;
    }
    void record_sent(double now) {
        last_reported_at = now;
        throttled_since_last_report = 0;
        ++total_sent;
    }
};

enum class ReasonToAllowSendingEvent {
    PASS_THRU,
    NO_RATE_LIMIT_INFO,
    TOO_MANY_TRACKED_EXCEPTIONS,
    INITIAL,
    INITIAL_GRACE_PERIOD,
    TIMEOUT_ELAPSED,
};
// "pass_thru", "no_rate_limit_info", ...
std::string_view to_string(ReasonToAllowSendingEvent reason);

struct SentryEventRateLimiterOptions {
    std::set<std::string> pass_thru_exception_types;  // type names, as in ExceptionInfo::type
    int initial_reports_without_rate_limiting = 2;
    double timeout_factor = 60.0;  // seconds
    std::size_t max_tracked_rate_limited_exceptions = 10000;
    MonotonicClock clock = steady_monotonic_clock();
};

class SentryEventRateLimiter {
  public:
    explicit SentryEventRateLimiter(SentryEventRateLimiterOptions options = {});

    // The report, annotated with why it may go, or absent when it is throttled.
    std::optional<Event> before_send(Event event, const Hint& hint);

    std::size_t tracked_count() const;

  private:
    void annotate(Event& event, ReasonToAllowSendingEvent reason, const ExceptionHistory* history,
                  double now) const;

    SentryEventRateLimiterOptions options_;
    mutable std::mutex mutex_;
    std::map<ExceptionKey, ExceptionHistory> histories_;
    long long total_throttled_ = 0;
    long long total_sent_ = 0;
};

}  // namespace drovanel::reporting
