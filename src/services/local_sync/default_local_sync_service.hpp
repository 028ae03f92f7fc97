#pragma once

// The one app-wide pairing session. Enabling a task ends the current pairing first (within one
// project the user's repository stays off its original branch and the new pairing keeps that
// branch; across projects the first repository is restored), disabling restores the user's
// repository (reset, clean, checkout of the original branch) unless the pairing was paused or git
// is in the middle of a merge, rebase or cherry-pick. Transitions only try the transition lock: a
// second one at the same time is refused at once. Start and stop remove the file-tree sessions an
// earlier run left behind for projects of this database.
//
//   DefaultLocalSyncService service(group, git_repo_service, task_service, data_model_service,
//                                   [&](const EnvironmentTypes& d) { return
//                                   environments->find_live_environment(d); });
//   service.run([&] { ... service.sync_to_task(task_id, transaction); ... });

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "interfaces/environments/environment.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/local_sync/local_sync_service.hpp"
#include "services/local_sync/sync_session.hpp"

namespace drovanel {

// How long the service's stop waits for a transition that is under way.
inline constexpr Seconds kStopTransitionWaitSeconds{30.0};

// The live environment of a task's environment descriptor; null when none runs.
using LiveEnvironmentLookup = std::function<std::shared_ptr<Environment>(const EnvironmentTypes&)>;

struct DefaultLocalSyncServiceOptions {
    LocalSyncSessionOptions session;
    Seconds stop_transition_wait = kStopTransitionWaitSeconds;
};

class DefaultLocalSyncService : public LocalSyncService {
  public:
    DefaultLocalSyncService(std::shared_ptr<ConcurrencyGroup> concurrency_group,
                            std::shared_ptr<GitRepoService> git_repo_service,
                            std::shared_ptr<TaskService> task_service,
                            std::shared_ptr<DataModelService> data_model_service,
                            LiveEnvironmentLookup find_live_environment,
                            DefaultLocalSyncServiceOptions options = {});

    std::optional<LocalSyncSessionState> get_session_state() override;
    // OtherSyncTransitionInProgressError while another transition runs; ExpectedSyncStartupError
    // (after putting the user's branch back) for a refused start; SyncStartupError for any other
    // failure, which the task also receives.
    void sync_to_task(const TaskID& task_id, DataModelTransaction& transaction,
                      const std::optional<Task>& task = std::nullopt) override;
    // A task that is not paired only receives LocalSyncDisabledMessage.
    void unsync_from_task(const TaskID& task_id, DataModelTransaction& transaction) override;
    void cleanup_current_sync(DataModelTransaction& transaction) override;
    bool is_task_synced(const TaskID& task_id) override;

    // Stops the running session and forgets it; when its stop raises it stays referenced.
    void ensure_session_is_stopped();

    void start() override;
    // Waits (bounded) for a transition under way, ends the pairing, removes left-over sessions and
    // ends the connection masters.
    void stop() override;

  private:
    struct StopOptions {
        bool is_switching = false;
        bool is_failed_start = false;
        // The info of a failed start, when it was built.
        std::optional<SyncSessionInfo> failed_start_info;
        // The start was refused by the git-state check: the work tree was never touched.
        bool is_refused_start = false;
    };

    std::shared_ptr<LocalSyncSession> current_session() const;
    std::optional<SyncSessionInfo> current_info() const;
    // Takes the lock without waiting; OtherSyncTransitionInProgressError when it is held.
    std::unique_lock<std::timed_mutex> try_transition(std::string action, const TaskID& task_id);

    void start_sync(const Task& task, const Project& project, const std::string& branch,
                    DataModelTransaction& transaction);
    void stop_sync(const TaskID& task_id, DataModelTransaction& transaction, const StopOptions& options);
    // The failure handling of a stop that failed with `failure` (git, file tree or clean-up).
    [[noreturn]] void fail_stop(const TaskID& task_id, const SyncSessionInfo& info,
                                const std::exception_ptr& failure, DataModelTransaction& transaction);
    void cleanup_current_sync(DataModelTransaction& transaction, bool is_transition_lock_held);

    void send_message(const TaskID& task_id, const LocalSyncSentMessage& message,
                      DataModelTransaction& transaction);
    void send_error(const TaskID& task_id, const std::exception_ptr& error,
                    DataModelTransaction& transaction);
    // Terminates every session of the project, logging the mismatch when there is any.
    void terminate_leftover_sessions(const ProjectID& project_id);
    void clean_up_dangling_sessions();

    std::shared_ptr<GitRepoService> git_repo_service_;
    std::shared_ptr<TaskService> task_service_;
    std::shared_ptr<DataModelService> data_model_service_;
    LiveEnvironmentLookup find_live_environment_;
    DefaultLocalSyncServiceOptions options_;

    // Only tried by transitions; the service's stop waits for it, bounded.
    std::timed_mutex transition_lock_;
    // Guards the two below for readers that take no transition lock.
    mutable std::mutex session_lock_;
    std::shared_ptr<LocalSyncSession> session_;
    // The session's environment, kept alive while paired.
    std::shared_ptr<Environment> session_environment_;
};

}  // namespace drovanel
