#include "services/local_sync/healthchecks.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "config/settings.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/processes/shell_quote.hpp"
#include "core/utils/text.hpp"
#include "interfaces/environments/environment.hpp"

namespace drovanel {
namespace {

constexpr Seconds kMinimumHeartbeatWait{0.1};

std::string local_clock_time(double epoch_seconds) {
    const auto seconds = static_cast<std::time_t>(std::floor(epoch_seconds));
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string ago(double since, double now) {
    const auto seconds = static_cast<long long>(now - since);
    return seconds > 60 ? fmt::format("{}m ago", seconds / 60) : fmt::format("{}s ago", seconds);
}

bool is_failed(const CompletedCheck& check) {
    return std::holds_alternative<FailedCheck>(check);
}

template <class Check>
void keep_last(std::deque<Check>& history, Check check, std::size_t length) {
    history.push_back(std::move(check));
    while (history.size() > length) history.pop_front();
}

}  // namespace

std::filesystem::path get_local_healthcheck_dir() {
    return get_drovanel_folder() / "local_sync_healthchecks";
}

bool is_healthcheck_marker_name(std::string_view file_name) {
    const auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    const auto point = std::find_if_not(file_name.begin(), file_name.end(), is_digit);
    if (point - file_name.begin() < 10 || point == file_name.end() || *point != '.') return false;
    return point + 1 != file_name.end() && is_digit(*(point + 1));
}

std::string healthcheck_marker_name(double stamp) {
    std::string text = fmt::format("{}", stamp);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string SuccessfulCheck::describe(double now) const {
    return fmt::format("{} @ {}, {} OK (ACK took {:.3f})", signal_id, local_clock_time(signaled_timestamp),
                       ago(signaled_timestamp, now), latency);
}

std::string FailedCheck::describe(double now) const {
    return fmt::format("{} @ {}, {}, FAILED", signal_id, local_clock_time(signaled_timestamp),
                       ago(signaled_timestamp, now));
}

std::string PendingCheck::describe() const {
    return fmt::format("{} @ {} PENDING", signal_id, local_clock_time(signaled_timestamp));
}

std::string_view to_string(Severity severity) {
    return severity == Severity::ALL_OK ? "ALL_OK" : "DISCONNECTED";
}

Severity HealthCheckStatus::severity() const {
    const auto last = latest_checks.end() - std::min<std::ptrdiff_t>(3, std::ssize(latest_checks));
    const auto failed = std::count_if(last, latest_checks.end(), is_failed);
    const bool is_only_check_failed = latest_checks.size() == 1 && failed == 1;
    return failed >= 2 || is_only_check_failed ? Severity::DISCONNECTED : Severity::ALL_OK;
}

std::string HealthCheckStatus::describe(double now) const {
    const auto failed = std::count_if(latest_checks.begin(), latest_checks.end(), is_failed);
    const std::string last_success = latest_successes.empty()
                                         ? "No successful checks seen"
                                         : "Last successful check: " + latest_successes.back().describe(now);
    return fmt::format("{}: {} OK and {} FAILED out of {} recent checks. {}.", to_string(severity()),
                       std::ssize(latest_checks) - failed, failed, latest_checks.size(), last_success);
}

BaseHealthChecker::BaseHealthChecker(std::string healthcheck_dir, std::shared_ptr<MutableEvent> stop_event,
                                     HealthCheckTimings timings, Clock clock)
    : healthcheck_dir_(std::move(healthcheck_dir)),
      stop_event_(std::move(stop_event)),
      timings_(timings),
      clock_(std::move(clock)) {}

std::size_t BaseHealthChecker::check_count() const {
    std::lock_guard lock(lock_);
    return check_count_;
}

std::shared_ptr<const HealthCheckStatus> BaseHealthChecker::latest_status() const {
    std::lock_guard lock(status_lock_);
    return latest_status_;
}

void BaseHealthChecker::add_pending_check(std::string signal_id) {
    std::lock_guard lock(lock_);
    ++check_count_;
    pending_checks_.push_back({.signal_id = std::move(signal_id), .signaled_timestamp = now()});
}

bool BaseHealthChecker::maybe_process_event(const PathSet& event_paths) {
    bool is_claimed = false;
    std::set<std::string> acknowledged;
    for (const auto& path : event_paths) {
        if (!is_path_under_any(path, {std::filesystem::path(healthcheck_dir_)})) continue;
        is_claimed = true;
        const std::string name = path.filename().string();
        if (path != healthcheck_dir_ && is_healthcheck_marker_name(name)) acknowledged.insert(name);
    }
    if (is_claimed) resolve_latest_status(std::move(acknowledged));
    return is_claimed;
}

void BaseHealthChecker::do_periodic_healthcheck() {
    resolve_latest_status({});
    healthcheck_signal_side_effect();
}

void BaseHealthChecker::resolve_latest_status(std::set<std::string> acknowledged) {
    std::lock_guard lock(lock_);
    const double now = this->now();
    std::vector<CompletedCheck> completed;
    for (auto pending = pending_checks_.begin(); pending != pending_checks_.end();) {
        const double latency = now - pending->signaled_timestamp;
        if (acknowledged.erase(pending->signal_id) > 0) {
            completed.emplace_back(pending->succeed(latency));
        } else if (latency > timings_.max_round_trip_wait.count()) {
            completed.emplace_back(pending->fail(latency));
        } else {
            ++pending;
            continue;
        }
        pending = pending_checks_.erase(pending);
    }
    for (auto& check : completed) {
        if (const auto* success = std::get_if<SuccessfulCheck>(&check)) {
            keep_last(recent_successes_, *success, HEALTHCHECK_HISTORY_LENGTH);
        } else {
            keep_last(unacknowledged_failures_, std::get<FailedCheck>(check),
                      kHealthcheckUnacknowledgedHistoryLength);
        }
        keep_last(recent_checks_, std::move(check), HEALTHCHECK_HISTORY_LENGTH);
    }
    for (auto name = acknowledged.begin(); name != acknowledged.end();) {
        const auto failure = std::find_if(unacknowledged_failures_.begin(), unacknowledged_failures_.end(),
                                          [&](const FailedCheck& check) { return check.signal_id == *name; });
        if (failure == unacknowledged_failures_.end()) {
            ++name;
            continue;
        }
        log::debug("{}: {} was acknowledged {}s after its time-out", HEALTHCHECK_TAG, *name,
                   static_cast<long long>(now - failure->timeout_timestamp()));
        unacknowledged_failures_.erase(failure);
        name = acknowledged.erase(name);
    }
    if (!acknowledged.empty()) {
        log::debug("{}: unmatched acknowledgements in {}: {}", HEALTHCHECK_TAG, healthcheck_dir_,
                   fmt::join(acknowledged, ", "));
    }
    if (recent_checks_.empty()) {
        log::trace("{}: no check of {} has completed yet", HEALTHCHECK_TAG, healthcheck_dir_);
        return;
    }
    auto status = std::make_shared<HealthCheckStatus>();
    status->latest_successes.assign(recent_successes_.begin(), recent_successes_.end());
    status->latest_checks.assign(recent_checks_.begin(), recent_checks_.end());
    std::lock_guard status_lock(status_lock_);
    latest_status_ = std::move(status);
}

LocalHealthChecker::LocalHealthChecker(const std::filesystem::path& healthcheck_dir,
                                       std::shared_ptr<MutableEvent> stop_event, HealthCheckTimings timings)
    : BaseHealthChecker(healthcheck_dir.string(), std::move(stop_event), timings) {
    std::filesystem::create_directories(healthcheck_dir);
    set_background_thread(std::make_shared<ObservableThread>(
        [this] { run(); }, ObservableThreadOptions{.name = fmt::format("{}_on_local", HEALTHCHECK_TAG)}));
}

void LocalHealthChecker::run() {
    std::optional<double> previous;
    for (;;) {
        const Seconds wait =
            previous ? std::max(kMinimumHeartbeatWait, timings().interval - Seconds(now() - *previous))
                     : timings().interval;
        if (stop_event()->wait(wait)) return;
        const double stamp = now();
        previous = stamp;
        const std::string name = healthcheck_marker_name(stamp);
        const std::filesystem::path marker = std::filesystem::path(healthcheck_dir()) / name;
        try {
            add_pending_check(name);
            std::ofstream(marker) << name;
            std::filesystem::remove(marker);
        } catch (const std::exception&) {
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Failure in _write_and_monitor_local_healthcheck_latency (fp={fp})",
                          fmt::arg("fp", healthcheck_dir()));
        }
        do_periodic_healthcheck();
    }
}

EnvironmentHealthChecker::EnvironmentHealthChecker(Environment& environment,
                                                   std::shared_ptr<MutableEvent> stop_event,
                                                   HealthCheckTimings timings, std::string healthcheck_dir)
    : BaseHealthChecker(std::move(healthcheck_dir), std::move(stop_event), timings),
      environment_(&environment) {
    set_background_thread(std::make_shared<ObservableThread>(
        [this] { run(); }, ObservableThreadOptions{.name = fmt::format("{}_on_env", HEALTHCHECK_TAG)}));
}

std::string EnvironmentHealthChecker::heartbeat_script(const std::string& healthcheck_dir, Seconds interval) {
    // The stamp is announced a fifth of the period before its file is written (a second by default).
    const double lead = interval.count() / 5.0;
    const std::string folder = shell_quote(healthcheck_dir);
    return fmt::format(
        "mkdir -p {0} && while true; do sleep {1}; stamp=$(date +%s.%N); echo \"$stamp\"; sleep {2}; "
        "echo \"$stamp\" > {0}/\"$stamp\"; rm -f {0}/\"$stamp\"; done",
        folder, interval.count() - lead, lead);
}

void EnvironmentHealthChecker::run() {
    const auto process = environment_->run_process_in_background(
        {"/telvo/nix_bin/bash", "-c", heartbeat_script(healthcheck_dir(), timings().interval)},
        {.shutdown_event = stop_event(), .run_as_root = true});
    auto output = process->stream_stdout_and_stderr();
    while (const auto line = output.next()) {
        const std::string text = strip_whitespace(line->line);
        if (!line->is_stdout) {
            if (!text.empty()) log::error("{} error: {}", HEALTHCHECK_TAG, text);
            continue;
        }
        if (text.empty()) continue;
        add_pending_check(text);
        do_periodic_healthcheck();
    }
    // Terminating sets the shutdown event, the session's own: only once it is set anyway.
    if (stop_event()->is_set()) {
        process->terminate();
        return;
    }
    // A stopped or restarted container ends the script: its checks go on failing, so that the
    // session pauses instead of keeping its last status for ever.
    for (std::size_t missed = 1; !stop_event()->wait(timings().interval); ++missed) {
        log::debug("{}: the container's heartbeat has ended; check {} cannot be acknowledged",
                   HEALTHCHECK_TAG, missed);
        add_pending_check(fmt::format("heartbeat-ended-{}", missed));
        do_periodic_healthcheck();
    }
}

LocalSyncHealthChecker::LocalSyncHealthChecker(std::unique_ptr<LocalHealthChecker> local_checker,
                                               std::unique_ptr<EnvironmentHealthChecker> environment_checker)
    : NoticeBasedHealthCheck(std::string(HEALTHCHECK_TAG)),
      local_checker_(std::move(local_checker)),
      environment_checker_(std::move(environment_checker)) {}

std::shared_ptr<LocalSyncHealthChecker> LocalSyncHealthChecker::build(
    const std::shared_ptr<MutableEvent>& stop_event, Environment& agent_environment,
    HealthCheckTimings timings, std::optional<std::filesystem::path> local_dir) {
    std::shared_ptr<LocalSyncHealthChecker> checker(new LocalSyncHealthChecker(
        std::make_unique<LocalHealthChecker>(local_dir ? *local_dir : get_local_healthcheck_dir(), stop_event,
                                             timings),
        std::make_unique<EnvironmentHealthChecker>(agent_environment, stop_event, timings)));
    if (checker->local_checker_->stop_event() != checker->environment_checker_->stop_event()) {
        throw AssertionError("Both sides of the health checker must share one stop event");
    }
    for (BaseHealthChecker* side : {static_cast<BaseHealthChecker*>(checker->local_checker_.get()),
                                    static_cast<BaseHealthChecker*>(checker->environment_checker_.get())}) {
        side->healthcheck_signal_side_effect.set_once(
            [raw = checker.get()] { raw->proactively_flag_notices(); });
    }
    return checker;
}

std::vector<std::shared_ptr<ObservableThread>> LocalSyncHealthChecker::background_threads() const {
    return {local_checker_->background_thread(), environment_checker_->background_thread()};
}

std::vector<std::filesystem::path> LocalSyncHealthChecker::dirs_to_watch() const {
    return {local_checker_->healthcheck_dir(), environment_checker_->healthcheck_dir()};
}

std::vector<std::filesystem::path> LocalSyncHealthChecker::local_dirs_to_watch() const {
    return {local_checker_->healthcheck_dir()};
}

std::vector<std::filesystem::path> LocalSyncHealthChecker::environment_dirs_to_watch() const {
    return {environment_checker_->healthcheck_dir()};
}

NoticeTuple LocalSyncHealthChecker::get_notices() {
    NoticeTuple notices;
    const double now = monotonic_epoch_time();
    for (const auto& [side, checker] :
         {std::pair<std::string_view, const BaseHealthChecker*>{"Local", local_checker_.get()},
          std::pair<std::string_view, const BaseHealthChecker*>{"Agent", environment_checker_.get()}}) {
        const auto status = checker->latest_status();
        if (status == nullptr || status->severity() == Severity::ALL_OK) continue;
        LocalSyncNoticeOfPause notice{
            {.source_tag = std::string(HEALTHCHECK_TAG),
             .reason = fmt::format("{} watcher disconnected, status={}", side, status->describe(now))}};
        log::debug("{}: {}", HEALTHCHECK_TAG, notice.reason);
        notices.emplace_back(std::move(notice));
    }
    return notices;
}

NoticeBasedHealthCheck::Interception LocalSyncHealthChecker::maybe_intercept_event(
    const FileSystemEvent& event, const PathSet& paths) {
    if (event.kind != FileSystemEventKind::CREATED && event.kind != FileSystemEventKind::MODIFIED) return {};
    for (const auto& [side, checker] :
         {std::pair<std::string_view, BaseHealthChecker*>{"local", local_checker_.get()},
          std::pair<std::string_view, BaseHealthChecker*>{"agent", environment_checker_.get()}}) {
        if (!checker->maybe_process_event(paths)) continue;
        log::debug("{}: the {} side claimed {}", HEALTHCHECK_TAG, side, event.src_path.string());
        return {.notices = get_notices(), .is_claimed = true};
    }
    return {};
}

void LocalSyncHealthChecker::proactively_flag_notices() {
    NoticeTuple notices = get_notices();
    if (!notices.empty()) flag_notices_out_of_band(notices);
}

}  // namespace drovanel
