#include "core/reporting/rate_limiter.hpp"

#include <algorithm>

#include "core/log/log.hpp"

namespace drovanel::reporting {
namespace rate_limiter_detail {

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> log_message(const Event& event) {
    if (auto entry = event.find("logentry"); entry != event.end() && entry->is_object()) {
        if (auto message = entry->find("message"); message != entry->end() && message->is_string()) {
            return message->get<std::string>();
        }
    }
    if (auto message = event.find("message"); message != event.end() && message->is_string()) {
        return message->get<std::string>();
    }
    return std::nullopt;
}

std::string full_location(const Event& event) {
    auto extra = event.find("extra");
    if (extra == event.end() || !extra->is_object()) return {};
    auto fields = extra->find("extra");
    if (fields == extra->end() || !fields->is_object()) return {};
    auto location = fields->find("full_location");
    if (location == fields->end() || !location->is_string()) return {};
    return location->get<std::string>();
}

// The first line of the trimmed log message and the trimmed location, when both exist.
std::optional<std::string> fingerprint(const Event& event) {
    auto message = log_message(event);
    if (!message) return std::nullopt;
    const std::string trimmed = trim(*message);
    const std::string first_line = trimmed.substr(0, trimmed.find('\n'));
    const std::string location = trim(full_location(event));
    if (first_line.empty() || location.empty()) return std::nullopt;
    return first_line + "\n" + location;
}

}  // namespace rate_limiter_detail

MonotonicClock steady_monotonic_clock() {
    return [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
}

ExceptionKey ExceptionKey::from_exception(const ExceptionInfo& info) {
    return {info.type, {info.value}};
}

ExceptionKey ExceptionKey::from_fingerprint(std::string fingerprint) {
    return {std::nullopt, {std::move(fingerprint)}};
}

std::string_view to_string(ReasonToAllowSendingEvent reason) {
    switch (reason) {
        case ReasonToAllowSendingEvent::PASS_THRU:
            return "pass_thru";
        case ReasonToAllowSendingEvent::NO_RATE_LIMIT_INFO:
            return "no_rate_limit_info";
        case ReasonToAllowSendingEvent::TOO_MANY_TRACKED_EXCEPTIONS:
            return "too_many_tracked_exceptions";
        case ReasonToAllowSendingEvent::INITIAL:
            return "initial";
        case ReasonToAllowSendingEvent::INITIAL_GRACE_PERIOD:
            return "initial_grace_period";
        case ReasonToAllowSendingEvent::TIMEOUT_ELAPSED:
            return "timeout_elapsed";
    }
    return "";
}

SentryEventRateLimiter::SentryEventRateLimiter(SentryEventRateLimiterOptions options)
    : options_(std::move(options)) {}

std::size_t SentryEventRateLimiter::tracked_count() const {
    std::lock_guard lock(mutex_);
    return histories_.size();
}

void SentryEventRateLimiter::annotate(Event& event, ReasonToAllowSendingEvent reason,
                                      const ExceptionHistory* history, double now) const {
    json::Json info = {
        {"reason_to_allow", to_string(reason)},
        {"application",
         {{"total_throttled", total_throttled_},
          {"total_sent", total_sent_},
          {"total_tracked", histories_.size()}}},
    };
    if (history) {
        info["instance"] = {{"since_last_report", history->since_last_report(now)},
                            {"throttled_since_last_report", history->throttled_since_last_report},
                            {"total_throttled", history->total_throttled},
                            {"total_sent", history->total_sent}};
    }
    if (!event.contains("extra") || !event["extra"].is_object()) event["extra"] = json::Json::object();
    event["extra"]["rate_limiter"] = std::move(info);
    if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = json::Json::object();
    event["tags"]["rate_limiter_reason_to_allow"] = to_string(reason);
}

std::optional<Event> SentryEventRateLimiter::before_send(Event event, const Hint& hint) {
    const double now = options_.clock();
    std::lock_guard lock(mutex_);
    auto let_through = [&](ReasonToAllowSendingEvent reason, const ExceptionHistory* history) {
        annotate(event, reason, history, now);
        ++total_sent_;
        return std::optional<Event>(std::move(event));
    };

    if (hint.exc_info && options_.pass_thru_exception_types.contains(hint.exc_info->type)) {
        return let_through(ReasonToAllowSendingEvent::PASS_THRU, nullptr);
    }
    auto fingerprint = rate_limiter_detail::fingerprint(event);
    if (!fingerprint && !hint.exc_info)
        return let_through(ReasonToAllowSendingEvent::NO_RATE_LIMIT_INFO, nullptr);
    const ExceptionKey key = hint.exc_info ? ExceptionKey::from_exception(*hint.exc_info)
                                           : ExceptionKey::from_fingerprint(std::move(*fingerprint));

    auto found = histories_.find(key);
    if (found == histories_.end()) {
        if (histories_.size() >= options_.max_tracked_rate_limited_exceptions) {
            return let_through(ReasonToAllowSendingEvent::TOO_MANY_TRACKED_EXCEPTIONS, nullptr);
        }
        ExceptionHistory history;
        history.record_sent(now);
        histories_.emplace(key, history);
        return let_through(ReasonToAllowSendingEvent::INITIAL, nullptr);
    }

    ExceptionHistory& history = found->second;
    std::optional<ReasonToAllowSendingEvent> reason;
    if (history.total_sent < options_.initial_reports_without_rate_limiting) {
        reason = ReasonToAllowSendingEvent::INITIAL_GRACE_PERIOD;
    } else {
        const double wait =
            options_.timeout_factor *
            std::max(1, history.total_sent - options_.initial_reports_without_rate_limiting + 1);
        if (history.since_last_report(now) >= wait) reason = ReasonToAllowSendingEvent::TIMEOUT_ELAPSED;
    }
    if (reason) {
        const ExceptionHistory before = history;
        history.record_sent(now);
        return let_through(*reason, &before);
    }
    history.record_throttled();
    ++total_throttled_;
    log::trace("Rate limiting event: {}", key.exception_type.value_or("None") + " " +
                                              (key.exception_args.empty() ? "" : key.exception_args.front()));
    return std::nullopt;
}

}  // namespace drovanel::reporting
