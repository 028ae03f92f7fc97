#pragma once

// The background sources of one stream connection besides the services: a poller per project that
// queues its local repository's state when it changes, and a watcher per running or failed task
// that queues the user-facing records of the task's log file. One manager of each kind per
// connection starts and stops them as the stream's batches show projects and tasks change.
//
//   manage_local_repo_info_polling(services, session, queue, group, [&](auto& pollers) {
//       manage_task_log_watchers(services, session, queue, group, [&](auto& watchers) {
//           pollers.initialize();
//           watchers.initialize(session.user_reference);
//           for (auto batch = next_batch(); batch; batch = next_batch()) {
//               pollers.update_pollers_based_on_stream(*batch);
//               watchers.update_watchers_based_on_stream(*batch);
//           }
//       });
//   });

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/concurrency/concurrency_group.hpp"
#include "core/concurrency/polling_source.hpp"
#include "core/models/json_fwd.hpp"
#include "core/models/time.hpp"
#include "core/threads/blocking_queue.hpp"
#include "core/threads/events.hpp"
#include "service_collections/complete_service_collection.hpp"
#include "services/data_model_service/data_model_service.hpp"
#include "services/task_service/task_service.hpp"
#include "web/auth/user_session.hpp"
#include "web/views/stream_records.hpp"

namespace drovanel::web {

inline constexpr Seconds GIT_STATUS_POLL_SECONDS{3.0};
// How long stopping a log watcher waits for its thread.
inline constexpr Seconds kLogWatcherStopTimeout{1.0};

// What the sources and the services put into a connection's queue: a repository's state, a
// committed transaction, a task's records and messages, or a task's log record.
using StreamSourceItem = std::variant<LocalRepoInfo, CompletedTransaction,
                                      std::shared_ptr<const TaskMessageContainer>, json::Json>;
using StreamSourceQueue = BlockingQueue<StreamSourceItem>;

// One poll of one project's local repository.
class LocalRepoInfoExfiltrationCallback {
  public:
    LocalRepoInfoExfiltrationCallback(const CompleteServiceCollection& services, UserReference user_reference,
                                      ProjectID project_id);

    // The repository's state, or nothing when it cannot be read (reported on the first failure
    // after a success only).
    std::optional<LocalRepoInfo> operator()();

  private:
    struct Failure {
        Timestamp time;
        std::exception_ptr error;
    };

    const CompleteServiceCollection& services_;
    UserReference user_reference_;
    ProjectID project_id_;
    std::optional<Failure> first_failure_;
};

class LocalRepoInfoPollingManager {
  public:
    LocalRepoInfoPollingManager(const CompleteServiceCollection& services, UserSession user_session,
                                std::shared_ptr<StreamSourceQueue> queue, ConcurrencyGroup& concurrency_group,
                                Seconds interval = GIT_STATUS_POLL_SECONDS);
    LocalRepoInfoPollingManager(const LocalRepoInfoPollingManager&) = delete;
    LocalRepoInfoPollingManager& operator=(const LocalRepoInfoPollingManager&) = delete;
    ~LocalRepoInfoPollingManager();

    // A poller for every active project that is not deleted.
    void initialize();
    // A deleted project's poller stops; any other project seen gets one.
    void update_pollers_based_on_stream(const std::vector<StreamSourceItem>& batch);
    void shutdown();

    // The projects polled now.
    std::vector<ProjectID> polled_project_ids() const;

  private:
    using Source = StopGapBackgroundPollingStreamSource<StreamSourceItem>;

    void ensure_poller(const ProjectID& project_id);
    void stop_poller(const ProjectID& project_id);

    const CompleteServiceCollection& services_;
    UserSession user_session_;
    std::shared_ptr<StreamSourceQueue> queue_;
    ConcurrencyGroup& concurrency_group_;
    Seconds interval_;
    std::map<ProjectID, std::unique_ptr<Source>> pollers_;
};

// Runs `body(manager)`, then stops every poller however the body ended.
template <class Body>
decltype(auto) manage_local_repo_info_polling(const CompleteServiceCollection& services,
                                              const UserSession& user_session,
                                              std::shared_ptr<StreamSourceQueue> queue,
                                              ConcurrencyGroup& concurrency_group, Body&& body,
                                              Seconds interval = GIT_STATUS_POLL_SECONDS) {
    LocalRepoInfoPollingManager manager(services, user_session, std::move(queue), concurrency_group,
                                        interval);
    return std::forward<Body>(body)(manager);
}

// Follows one task's log file, queueing its "command_log" records with the task's id added.
class LogWatcher {
  public:
    LogWatcher(std::filesystem::path log_file, TaskID task_id, std::shared_ptr<StreamSourceQueue> queue,
               ConcurrencyGroup& concurrency_group, Seconds check_interval);
    LogWatcher(const LogWatcher&) = delete;
    LogWatcher& operator=(const LogWatcher&) = delete;
    ~LogWatcher();

    // Sets the stop flag without waiting.
    void request_stop();
    // Sets the stop flag and waits at most kLogWatcherStopTimeout for the thread.
    void stop();
    bool is_alive() const;

  private:
    std::shared_ptr<Event> stop_event_;
    std::shared_ptr<ObservableThread> thread_;
};

// Whether the record is one the frontend shows (`log_type` "command_log" in `record.extra`); it
// then gets the top-level `task_id`.
bool take_command_log_record(json::Json& record, const TaskID& task_id);

class TaskLogWatcherManager {
  public:
    // `log_folder`: the LOG_PATH setting; task logs are `tasks/<task id>.json` below it.
    TaskLogWatcherManager(const CompleteServiceCollection& services, std::shared_ptr<StreamSourceQueue> queue,
                          ConcurrencyGroup& concurrency_group, UserSession user_session,
                          std::filesystem::path log_folder, Seconds check_interval = Seconds(0.1));
    TaskLogWatcherManager(const TaskLogWatcherManager&) = delete;
    TaskLogWatcherManager& operator=(const TaskLogWatcherManager&) = delete;
    ~TaskLogWatcherManager();

    // A watcher for each of the user's tasks that should have one.
    void initialize(const UserReference& user_reference);
    // The latest record of each task in the batch decides its watcher.
    void update_watchers_based_on_stream(const std::vector<StreamSourceItem>& batch);
    void shutdown();

    std::vector<TaskID> watched_task_ids() const;

  private:
    void update_watcher(const Task& task);

    const CompleteServiceCollection& services_;
    std::shared_ptr<StreamSourceQueue> queue_;
    ConcurrencyGroup& concurrency_group_;
    UserSession user_session_;
    std::filesystem::path log_folder_;
    Seconds check_interval_;
    std::map<TaskID, std::unique_ptr<LogWatcher>> watchers_;
};

// Whether a task's log is followed: not deleted, not archived, an agent task, running or failed.
bool should_watch_task_log(const Task& task);

// Runs `body(manager)`, then stops every watcher however the body ended.
template <class Body>
decltype(auto) manage_task_log_watchers(const CompleteServiceCollection& services,
                                        const UserSession& user_session,
                                        std::shared_ptr<StreamSourceQueue> queue,
                                        ConcurrencyGroup& concurrency_group, std::filesystem::path log_folder,
                                        Body&& body, Seconds check_interval = Seconds(0.1)) {
    TaskLogWatcherManager manager(services, std::move(queue), concurrency_group, user_session,
                                  std::move(log_folder), check_interval);
    return std::forward<Body>(body)(manager);
}

}  // namespace drovanel::web
