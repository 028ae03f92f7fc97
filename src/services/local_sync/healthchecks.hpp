#pragma once

// Proves both watchers of a pairing session alive end to end: on each side a heartbeat writes a
// uniquely named marker into a folder that side's watcher watches, and the watcher's event for it is
// the acknowledgement. When two of a side's last three checks went unacknowledged (or its very first
// did), the checker raises a pause notice, pushed to the scheduler from the heartbeat threads.
//
//   auto checker = LocalSyncHealthChecker::build(observer.stopped_event(), environment);
//   LocalSyncPathBatchScheduler scheduler(..., checker);    // sets flag_notices_out_of_band
//   for (auto& thread : checker->background_threads()) group.start_thread(thread);

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"
#include "services/local_sync/path_batch_scheduler.hpp"
#include "services/local_sync/sync_utils.hpp"

namespace drovanel {

class Environment;

inline constexpr std::string_view HEALTHCHECK_TAG = "local_sync_healthchecks";
inline constexpr Seconds HEALTHCHECK_ROUGH_INTERVAL_SECONDS{5.0};
inline constexpr Seconds HEALTHCHECK_TIMEOUT_SECONDS{5.0};
inline constexpr std::size_t HEALTHCHECK_HISTORY_LENGTH = 10;
// Failures kept only to report acknowledgements that came too late.
inline constexpr std::size_t kHealthcheckUnacknowledgedHistoryLength = 100;
inline constexpr std::string_view ENVIRONMENT_HEALTHCHECK_DIR =
    "/telvo_addons/drovanel_local_sync_healthchecks";

// `<data folder>/local_sync_healthchecks`.
std::filesystem::path get_local_healthcheck_dir();
// Ten or more digits, a point and one or more digits at the start of the name.
bool is_healthcheck_marker_name(std::string_view file_name);
// The stamp as the shortest decimal text that reads back as the same number, with at least ".0".
std::string healthcheck_marker_name(double stamp);

struct HealthCheckTimings {
    Seconds interval = HEALTHCHECK_ROUGH_INTERVAL_SECONDS;
    // Longest wait for an acknowledgement.
    Seconds max_round_trip_wait = HEALTHCHECK_TIMEOUT_SECONDS;
};

struct SuccessfulCheck {
    std::string signal_id;
    // Host epoch seconds (monotonic_epoch_time) when the check was sent.
    double signaled_timestamp = 0;
    double latency = 0;
    double seen_timestamp() const { return signaled_timestamp + latency; }
    // "<id> @ <HH:MM:SS>, <ago> OK (ACK took <latency>)", `now` in the same clock.
    std::string describe(double now) const;
};

struct FailedCheck {
    std::string signal_id;
    double signaled_timestamp = 0;
    // Until found overdue.
    double latency = 0;
    double timeout_timestamp() const { return signaled_timestamp + latency; }
    // "<id> @ <HH:MM:SS>, <ago>, FAILED".
    std::string describe(double now) const;
};

struct PendingCheck {
    std::string signal_id;
    double signaled_timestamp = 0;
    // "<id> @ <HH:MM:SS> PENDING".
    std::string describe() const;
    SuccessfulCheck succeed(double latency) const { return {signal_id, signaled_timestamp, latency}; }
    FailedCheck fail(double latency) const { return {signal_id, signaled_timestamp, latency}; }
};

using CompletedCheck = std::variant<SuccessfulCheck, FailedCheck>;

enum class Severity { ALL_OK, DISCONNECTED };
std::string_view to_string(Severity severity);

struct HealthCheckStatus {
    // Oldest first.
    std::vector<SuccessfulCheck> latest_successes;
    // Oldest first; never empty.
    std::vector<CompletedCheck> latest_checks;

    // DISCONNECTED when two of the last three checks failed, or the only one so far did.
    Severity severity() const;
    // "<severity>: <s> OK and <f> FAILED out of <n> recent checks. Last successful check: <...>."
    std::string describe(double now) const;
};

// One side's heartbeat and its acknowledgements.
class BaseHealthChecker {
  public:
    using Clock = std::function<double()>;

    BaseHealthChecker(std::string healthcheck_dir, std::shared_ptr<MutableEvent> stop_event,
                      HealthCheckTimings timings, Clock clock = monotonic_epoch_time);
    virtual ~BaseHealthChecker() = default;
    BaseHealthChecker(const BaseHealthChecker&) = delete;
    BaseHealthChecker& operator=(const BaseHealthChecker&) = delete;

    const std::string& healthcheck_dir() const { return healthcheck_dir_; }
    const std::shared_ptr<MutableEvent>& stop_event() const { return stop_event_; }
    // Built with the checker, started by the session.
    const std::shared_ptr<ObservableThread>& background_thread() const { return background_thread_; }
    std::size_t check_count() const;
    // None until a check has completed.
    std::shared_ptr<const HealthCheckStatus> latest_status() const;

    // Called after every heartbeat.
    LazilySetCallback<void()> healthcheck_signal_side_effect;

    // A check sent now under `signal_id`.
    void add_pending_check(std::string signal_id);
    // Whether a path lies at or below this side's folder; marker names among them acknowledge.
    bool maybe_process_event(const PathSet& event_paths);
    // Resolves the status without acknowledgements, then the side effect.
    void do_periodic_healthcheck();

  protected:
    void set_background_thread(std::shared_ptr<ObservableThread> thread) {
        background_thread_ = std::move(thread);
    }
    const HealthCheckTimings& timings() const { return timings_; }
    double now() const { return clock_(); }

  private:
    void resolve_latest_status(std::set<std::string> acknowledged);

    std::string healthcheck_dir_;
    std::shared_ptr<MutableEvent> stop_event_;
    HealthCheckTimings timings_;
    Clock clock_;

    mutable std::mutex lock_;
    std::size_t check_count_ = 0;
    std::deque<SuccessfulCheck> recent_successes_;
    std::deque<FailedCheck> unacknowledged_failures_;
    std::deque<CompletedCheck> recent_checks_;
    std::deque<PendingCheck> pending_checks_;

    mutable std::mutex status_lock_;
    std::shared_ptr<const HealthCheckStatus> latest_status_;
    // Last: dropping it waits for the thread, which uses all of the above.
    std::shared_ptr<ObservableThread> background_thread_;
};

// The host side: markers written into a host folder, seen by the host observer.
class LocalHealthChecker final : public BaseHealthChecker {
  public:
    // Creates the folder.
    LocalHealthChecker(const std::filesystem::path& healthcheck_dir, std::shared_ptr<MutableEvent> stop_event,
                       HealthCheckTimings timings = {});

  private:
    void run();
};

// The container side: a script in the container announces each stamp, then writes its marker.
class EnvironmentHealthChecker final : public BaseHealthChecker {
  public:
    EnvironmentHealthChecker(Environment& environment, std::shared_ptr<MutableEvent> stop_event,
                             HealthCheckTimings timings = {},
                             std::string healthcheck_dir = std::string(ENVIRONMENT_HEALTHCHECK_DIR));

    // The heartbeat script (for `bash -c`).
    static std::string heartbeat_script(const std::string& healthcheck_dir, Seconds interval);

  private:
    void run();

    Environment* environment_;
};

class LocalSyncHealthChecker final : public NoticeBasedHealthCheck {
  public:
    // The observer's stopped event is the session's `stop_event`.
    static std::shared_ptr<LocalSyncHealthChecker> build(const std::shared_ptr<MutableEvent>& stop_event,
                                                         Environment& agent_environment,
                                                         HealthCheckTimings timings = {},
                                                         std::optional<std::filesystem::path> local_dir = {});

    LocalHealthChecker& local_checker() const { return *local_checker_; }
    EnvironmentHealthChecker& environment_checker() const { return *environment_checker_; }
    // The local thread, then the container's.
    std::vector<std::shared_ptr<ObservableThread>> background_threads() const;

    std::vector<std::filesystem::path> dirs_to_watch() const override;
    std::vector<std::filesystem::path> local_dirs_to_watch() const override;
    std::vector<std::filesystem::path> environment_dirs_to_watch() const override;
    // "Local", then "Agent watcher disconnected, status=..." for a disconnected side.
    NoticeTuple get_notices() override;
    Interception maybe_intercept_event(const FileSystemEvent& event, const PathSet& paths) override;

  private:
    LocalSyncHealthChecker(std::unique_ptr<LocalHealthChecker> local_checker,
                           std::unique_ptr<EnvironmentHealthChecker> environment_checker);
    // After every heartbeat: a disconnection reaches the scheduler without waiting for an event.
    void proactively_flag_notices();

    std::unique_ptr<LocalHealthChecker> local_checker_;
    std::unique_ptr<EnvironmentHealthChecker> environment_checker_;
};

}  // namespace drovanel
