#pragma once

// One running pairing of the user's repository with one task's environment.
// `build_and_start` refuses a start that could lose work, mirrors the agent's
// branch and files into the user's repository, starts the two-way file-tree
// session, and wires the host observer and the watcher in the container to a
// batch scheduler over the branch sync and the file-tree sync. `stop` flushes a
// last time (unless paused), ends the file-tree session and every thread, and
// only then raises what went wrong. Restoring the user's repository afterwards
// is the service's work.
//
//   auto session = LocalSyncSession::build_and_start(environment, info,
//   repo_path, messenger,
//                                                    group->make_concurrency_group("local_sync_session_for_"
//                                                    + id));
//   ...
//   session->stop();

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/threads/observable_thread.hpp"
#include "services/local_sync/git_branch_sync.hpp"
#include "services/local_sync/git_state_guardian.hpp"
#include "services/local_sync/healthchecks.hpp"
#include "services/local_sync/mutagen_sync.hpp"
#include "services/local_sync/observer.hpp"
#include "services/local_sync/path_batch_scheduler.hpp"
#include "services/local_sync/sync_update_messenger.hpp"

namespace drovanel {

class Environment;

inline constexpr Seconds kFinalBatchWaitSeconds{15.0};
inline constexpr Seconds kEnvironmentWatcherReadySeconds{30.0};
inline constexpr Seconds kObserverJoinSeconds{5.0};

struct LocalSyncSessionOptions {
    Seconds debounce_seconds = DEFAULT_LOCAL_SYNC_DEBOUNCE_SECONDS;
    Seconds max_debounce_seconds = DEFAULT_LOCAL_SYNC_MAX_DEBOUNCE_SECONDS;
    // Heartbeats on both sides (as shipped); tests that watch other things switch
    // them off.
    bool is_health_checking_enabled = true;
    Seconds final_batch_wait = kFinalBatchWaitSeconds;
    Seconds environment_watcher_ready_wait = kEnvironmentWatcherReadySeconds;
};

// The session's state for the routes: none while the observer has not started
// (logged at debug level).
std::optional<LocalSyncSessionState> build_local_sync_session_state_if_sensible(
    const SyncSessionInfo& info, const SlightlySaferObserver& observer,
    const std::optional<LocalSyncSentMessage>& last_sent_message,
    LocalSyncPathBatchSchedulerStatus scheduler_status);

// Refuses a start that could lose work: the agent off the task's branch, the
// user's branch ahead of or diverged from the agent's, or a user repository
// with changes or an operation in progress. ExpectedSyncStartupError naming
// every blocker found, the branch ones first.
void validate_branches_are_safely_syncable(const RepoBranchSyncReconciler& branch_sync);

// The end of a stop: stops the group, the observer (unless already stopping)
// and joins it, then judges `background_threads`: one still alive or ended by a
// failure is a SyncCleanupError with clean-up step "observer_cleanup".
void clean_up_session_threads(ConcurrencyGroupController& controller, SlightlySaferObserver& observer,
                              const std::vector<std::shared_ptr<ObservableThread>>& background_threads,
                              const TaskID& task_id);

class LocalSyncSession {
  public:
    // Validates, mirrors, builds and starts everything; on failure undoes what it
    // started and raises. `concurrency_group` is the session's own child group,
    // entered here.
    static std::shared_ptr<LocalSyncSession> build_and_start(
        Environment& agent_environment, SyncSessionInfo session_info,
        const std::filesystem::path& user_repo_path, std::shared_ptr<SyncUpdateMessenger> messenger,
        std::shared_ptr<ConcurrencyGroup> concurrency_group, LocalSyncSessionOptions options = {});
    ~LocalSyncSession();
    LocalSyncSession(const LocalSyncSession&) = delete;
    LocalSyncSession& operator=(const LocalSyncSession&) = delete;

    const SyncSessionInfo& session_info() const { return session_info_; }
    SyncUpdateMessenger& messenger() const { return *messenger_; }
    SlightlySaferObserver& observer() const { return *observer_; }
    ConcurrencyGroupController& cg() const { return *cg_; }
    const std::shared_ptr<ObservableThread>& watchmedo_over_ssh_thread() const {
        return watchmedo_over_ssh_thread_;
    }
    LocalSyncPathBatchScheduler& scheduler() const { return *scheduler_; }
    MutagenSyncSession& mutagen_session() const { return *mutagen_session_; }
    // None when health checking is off.
    const std::shared_ptr<LocalSyncHealthChecker>& healthchecker() const { return healthchecker_; }
    // The environment watcher, then the health checker's two threads.
    std::vector<std::shared_ptr<ObservableThread>> background_threads() const;

    std::optional<LocalSyncSessionState> state() const;
    // The observer's stop event and the group's shutdown event are both set.
    bool is_fully_stopped() const;

    // Ends the session; SyncCleanupError or MutagenSyncError only after
    // everything was stopped.
    void stop();

  private:
    struct Parts;
    explicit LocalSyncSession(Parts parts);

    SyncSessionInfo session_info_;
    std::shared_ptr<SyncUpdateMessenger> messenger_;
    std::unique_ptr<ConcurrencyGroupController> cg_;
    std::shared_ptr<RepoBranchSyncReconciler> branch_sync_;
    std::shared_ptr<LocalSyncGitStateGuardian> guardian_;
    std::shared_ptr<MutagenSyncSession> mutagen_session_;
    std::unique_ptr<SlightlySaferObserver> observer_;
    std::shared_ptr<LocalSyncHealthChecker> healthchecker_;
    std::unique_ptr<LocalSyncPathBatchScheduler> scheduler_;
    std::shared_ptr<ObservableThread> watchmedo_over_ssh_thread_;
    LocalSyncSessionOptions options_;
    bool is_stopped_ = false;
};

}  // namespace drovanel
