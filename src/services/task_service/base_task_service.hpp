#pragma once

// The task service without the spawner: messages, history and subscriptions, the lifecycle
// operations, artifacts, and the body that runs one task and records its end. The spawner that
// runs queued tasks, and with it the two wake-up hooks, is a subclass's; the dispatch of a task to
// its handler is injected, since the handlers live in a higher layer.
//
// `subscription_lock_` guards the subscriber lists, the histories and the latest task records. It is
// held while a committed message is appended to its task's history and put to the queues, and while
// a new subscriber is registered and handed the history: so every subscriber sees each message once
// and in order. No database is read under it.
//
// Start reads the stored histories of the tasks that can still run only; a finished task's history
// is read when it is first subscribed to. Until then the task keeps what was published to it since
// start, and the read is merged with that under the lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/credentials.hpp"
#include "config/settings.hpp"
#include "core/models/time.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "interfaces/agents/agent_config.hpp"
#include "services/task_service/task_errors.hpp"
#include "services/task_service/task_service.hpp"

namespace drovanel {

// Runs a task's input through its handler; returns the handler's callback for the transaction that
// records the task's end. Raises what the handler raised.
using TaskDispatcher = std::function<std::optional<TaskTransactionCallback>(
    const Task& task, const ServiceCollectionForTask& services, const std::optional<Timestamp>& deadline,
    const DrovanelSettings& settings, ConcurrencyGroup& concurrency_group)>;

struct BaseTaskServiceOptions {
    // How often and how long unarchiving waits for a running task's archive to complete.
    Seconds unarchive_poll_interval{0.5};
    Seconds unarchive_wait_limit{30.0};
};

class BaseTaskService : public TaskService, public std::enable_shared_from_this<BaseTaskService> {
  public:
    BaseTaskService(std::shared_ptr<ConcurrencyGroup> concurrency_group, DrovanelSettings settings,
                    std::shared_ptr<EnvironmentService> environment_service,
                    std::shared_ptr<TaskDataModelService> data_model_service,
                    std::shared_ptr<ConfigService> config_service,
                    std::shared_ptr<GitRepoService> git_repo_service,
                    std::shared_ptr<ProjectService> project_service, std::filesystem::path task_sync_dir,
                    TaskDispatcher dispatcher, BaseTaskServiceOptions options = {});

    // Registers the configuration watchers, notes every task not deleted and loads the histories of
    // those that can still run.
    void start() override;

    Task create_task(const Task& task, DataModelTransaction& transaction) override;
    void create_message(const AnyMessage& message, const TaskID& task_id,
                        DataModelTransaction& transaction) override;
    std::optional<Task> get_task(const TaskID& task_id, DataModelTransaction& transaction) override;
    std::optional<EnvironmentTypes> get_task_environment(const TaskID& task_id,
                                                         DataModelTransaction& transaction) override;
    Task set_archived(const TaskID& task_id, bool is_archived, DataModelTransaction& transaction) override;
    Task restore_task(const TaskID& task_id, DataModelTransaction& transaction) override;
    void delete_task(const TaskID& task_id, DataModelTransaction& transaction) override;
    std::string get_artifact_file_url(const TaskID& task_id, std::string_view artifact_name) override;
    void set_artifact_file_data(const TaskID& task_id, std::string_view artifact_name,
                                std::string_view data) override;
    std::vector<AnyMessage> get_saved_messages_for_task(const TaskID& task_id,
                                                        DataModelTransaction& transaction) override;
    using TaskService::subscribe_to_all_tasks_for_user;
    UserTasksSubscription subscribe_to_all_tasks_for_user(
        const UserReference& user_reference, std::shared_ptr<TaskMessageContainerQueue> queue) override;
    TaskSubscription subscribe_to_task(const TaskID& task_id) override;
    TaskSubscription subscribe_to_user_and_drovanel_system_messages(const TaskID& task_id) override;
    void publish_task_update(const Task& task, const AnyMessage& update) noexcept override;

    // After the commit that created the task; subclasses call this first.
    virtual void on_new_task(const Task& task);
    // After the commit that restored a FAILED task.
    virtual void on_restore_task(const Task& task) = 0;

    // The project's and the user's configuration messages for one task, in the caller's
    // transaction. A failure of the user's part is logged and swallowed.
    void maybe_refresh_configuration(const Task& task, DataModelTransaction& transaction);

    ServiceCollectionForTask get_services_for_task();
    // Runs one task to its end and records the end; the body of every runner. Re-raises what
    // must end the runner (termination requests, irrecoverable errors).
    void run_task(const Task& task, const ServiceCollectionForTask& services,
                  const DrovanelSettings& settings, ConcurrencyGroup& concurrency_group);
    void finalize_task(const Task& task, TaskState outcome, const std::optional<SerializedException>& error,
                       const std::optional<TaskTransactionCallback>& transaction_callback,
                       bool is_user_notified);

    // The deadlines of the running tasks that have one.
    std::map<TaskID, Timestamp> completion_deadlines() const;
    void remove_completion_deadline(const TaskID& task_id);

    const DrovanelSettings& settings() const { return settings_; }
    const std::shared_ptr<TaskDataModelService>& data_model_service() const { return data_model_service_; }
    const std::shared_ptr<ProjectService>& project_service() const { return project_service_; }
    const std::shared_ptr<ConfigService>& config_service() const { return config_service_; }

  protected:
    enum class SourceFilter { NONE, USER_OR_DROVANEL_SYSTEM, RUNNER };

    // Ids created and not yet announced to the spawner.
    std::set<TaskID> task_ids_pending_creation() const;
    // A subscription to the task's messages of the filter's sources.
    TaskSubscription subscribe(const TaskID& task_id, SourceFilter filter);
    // A completed archive or deletion of a task without runner, in the caller's transaction.
    Task complete_at_once(TaskAndDataModelTransaction& transaction, Task task, TaskState outcome);

  private:
    // A task's history in memory. Until it is loaded, `messages` holds only what was published to the
    // task since start. A task created since start is loaded from its first message.
    struct TaskHistory {
        std::vector<AnyMessage> messages;
        bool is_loaded = true;
    };

    // Reads the stored histories of those of the tasks not loaded yet, in a transaction of its own
    // (never the caller's: its own writes are published only at its commit) and outside the lock, and
    // merges each with what was published to it meanwhile, unless another reader loaded it first.
    void load_histories(const std::vector<TaskID>& task_ids);
    void notify_about_task_error(DataModelTransaction& transaction, const Task& task,
                                 const SerializedException& error);
    void on_updated_project_configuration(const ProjectID& project_id,
                                          const ProjectConfiguration& configuration);
    void on_updated_user_configuration(const GlobalAnthropicConfiguration& configuration);
    // Forgets a deleted task's history and latest record and removes its log file.
    void forget_deleted_task(const TaskID& task_id) noexcept;
    std::filesystem::path artifact_path(const TaskID& task_id, std::string_view artifact_name) const;

    DrovanelSettings settings_;
    std::shared_ptr<EnvironmentService> environment_service_;
    std::shared_ptr<TaskDataModelService> data_model_service_;
    std::shared_ptr<ConfigService> config_service_;
    std::shared_ptr<GitRepoService> git_repo_service_;
    std::shared_ptr<ProjectService> project_service_;
    TaskDispatcher dispatcher_;
    BaseTaskServiceOptions options_;

    mutable std::mutex completion_deadline_mutex_;
    std::map<TaskID, Timestamp> completion_deadline_;

    mutable std::mutex subscription_lock_;
    std::unordered_map<TaskID, std::vector<std::shared_ptr<TaskMessageQueue>>> subscriptions_by_task_id_;
    std::map<UserReference, std::vector<std::shared_ptr<TaskMessageContainerQueue>>>
        subscriptions_by_user_reference_;
    std::unordered_map<TaskID, TaskHistory> history_by_task_id_;
    std::unordered_map<TaskID, Task> latest_task_by_task_id_;

    // Counts finished finalizations, so that unarchiving wakes when an archive completes.
    std::mutex finalized_mutex_;
    std::condition_variable finalized_;
    std::uint64_t finalized_count_ = 0;

    mutable std::mutex pending_creation_mutex_;
    std::set<TaskID> task_ids_pending_creation_;
};

// The trace record's form of a message: secrets masked, and the terminal token of a server-ready
// URL (its `auth` query value) redacted, since it opens a shell.
std::string redacted_message_json(const AnyMessage& message);

}  // namespace drovanel
