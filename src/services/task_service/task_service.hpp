#pragma once

// The one broker between everything that acts on tasks and the stored tasks. A task is changed by
// sending it a message inside the caller's transaction, and observed by subscribing to its
// messages: persistent messages are stored, and every message is published to the subscribers once
// its transaction has committed.
//
//   auto subscription = task_service.subscribe_to_task(task_id);   // the history, then live ones
//   data_model.run_transaction(request_id, [&](DataModelTransaction& t) {
//       task_service.create_message(ChatInputUserMessage{...}, task_id, t);
//   });
//   std::optional<AnyMessage> next = subscription.queue().get(5s);
//
// A subscription is registered while its handle lives and removed when the handle is destroyed,
// however the scope holding it ends; it must not outlive the service.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "core/ids/external_ids.hpp"
#include "core/ids/object_ids.hpp"
#include "core/services/service.hpp"
#include "core/utils/queues.hpp"
#include "database/models/records.hpp"
#include "interfaces/environments/environment_types.hpp"
#include "interfaces/messages/message_unions.hpp"
#include "services/data_model_service/data_model_service.hpp"

namespace drovanel {

class ConfigService;
class EnvironmentService;
class GitRepoService;
class ProjectService;
class TaskService;

// An item of the per-user subscription: task records and (message, task id) pairs. Messages are
// shared, never copied per subscriber.
struct TaskMessageContainer {
    std::vector<Task> tasks;
    std::vector<std::pair<AnyMessage, TaskID>> messages;
};

using TaskMessageQueue = Queue<AnyMessage>;
using TaskMessageContainerQueue = Queue<std::shared_ptr<const TaskMessageContainer>>;

// A registered subscriber queue; unregistered when destroyed. Move-only.
template <class QueueType>
class Subscription {
  public:
    Subscription(std::shared_ptr<QueueType> queue, std::function<void()> unregister)
        : queue_(std::move(queue)), unregister_(std::move(unregister)) {}
    ~Subscription() {
        if (unregister_) unregister_();
    }
    Subscription(Subscription&& other) noexcept
        : queue_(std::move(other.queue_)), unregister_(std::exchange(other.unregister_, nullptr)) {}
    Subscription& operator=(Subscription&&) = delete;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    QueueType& queue() const { return *queue_; }
    // The queue itself, which outlives the registration when kept.
    const std::shared_ptr<QueueType>& shared_queue() const { return queue_; }

  private:
    std::shared_ptr<QueueType> queue_;
    std::function<void()> unregister_;
};

using TaskSubscription = Subscription<TaskMessageQueue>;
using UserTasksSubscription = Subscription<TaskMessageContainerQueue>;

// The services the start-up wiring builds below the task service.
struct GitRepoServiceCollection {
    DrovanelSettings settings;
    std::shared_ptr<DataModelService> data_model_service;
    std::shared_ptr<EnvironmentService> environment_service;
    std::shared_ptr<ConfigService> config_service;
    std::shared_ptr<GitRepoService> git_repo_service;
    std::shared_ptr<ProjectService> project_service;
};

struct TaskServiceCollection : GitRepoServiceCollection {
    std::shared_ptr<TaskService> task_service;
};

// What every task handler receives: the same services, with the data model that opens task
// transactions.
struct ServiceCollectionForTask {
    DrovanelSettings settings;
    std::shared_ptr<TaskDataModelService> data_model_service;
    std::shared_ptr<EnvironmentService> environment_service;
    std::shared_ptr<ConfigService> config_service;
    std::shared_ptr<GitRepoService> git_repo_service;
    std::shared_ptr<ProjectService> project_service;
    std::shared_ptr<TaskService> task_service;
};

// Every operation that takes a transaction works inside the caller's and takes effect with its
// commit. The transactions are the data model service's, which all offer the task operations.
class TaskService : public Service {
  public:
    TaskService(std::shared_ptr<ConcurrencyGroup> concurrency_group, std::filesystem::path task_sync_dir)
        : Service(std::move(concurrency_group)), task_sync_dir_(std::move(task_sync_dir)) {}

    // The root folder of the artifact files of all tasks.
    const std::filesystem::path& task_sync_dir() const { return task_sync_dir_; }

    // Stores the task as QUEUED with its status message and its configuration messages.
    virtual Task create_task(const Task& task, DataModelTransaction& transaction) = 0;
    // Stores a persistent message; publishes any message after the commit. The task must exist
    // and not be deleted (AssertionError otherwise).
    virtual void create_message(const AnyMessage& message, const TaskID& task_id,
                                DataModelTransaction& transaction) = 0;
    // Absent when unknown or deleted.
    virtual std::optional<Task> get_task(const TaskID& task_id, DataModelTransaction& transaction) = 0;
    // The descriptor of the environment the task's runner created in this process and has not
    // stopped; the live environment is looked up by its id.
    virtual std::optional<EnvironmentTypes> get_task_environment(const TaskID& task_id,
                                                                 DataModelTransaction& transaction) = 0;
    virtual Task set_archived(const TaskID& task_id, bool is_archived, DataModelTransaction& transaction) = 0;
    // Queues a FAILED task again (InvalidTaskOperation for any other).
    virtual Task restore_task(const TaskID& task_id, DataModelTransaction& transaction) = 0;
    virtual void delete_task(const TaskID& task_id, DataModelTransaction& transaction) = 0;
    // "file://" and the artifact's absolute path. InvalidTaskOperation unless the name is one plain
    // path component.
    virtual std::string get_artifact_file_url(const TaskID& task_id, std::string_view artifact_name) = 0;
    // Replaces the artifact's content (text or bytes alike).
    virtual void set_artifact_file_data(const TaskID& task_id, std::string_view artifact_name,
                                        std::string_view data) = 0;
    // The task's persistent messages in creation order.
    virtual std::vector<AnyMessage> get_saved_messages_for_task(const TaskID& task_id,
                                                                DataModelTransaction& transaction) = 0;

    // First item: every non-deleted task of the user with its history; then one task and one
    // message per published message. All of it goes into `queue`, which a subscriber may share
    // with other sources to keep one order across them.
    [[nodiscard]] virtual UserTasksSubscription subscribe_to_all_tasks_for_user(
        const UserReference& user_reference, std::shared_ptr<TaskMessageContainerQueue> queue) = 0;
    // The same, into a queue of its own.
    [[nodiscard]] UserTasksSubscription subscribe_to_all_tasks_for_user(const UserReference& user_reference) {
        return subscribe_to_all_tasks_for_user(user_reference, std::make_shared<TaskMessageContainerQueue>());
    }
    // The task's whole history, then every message published later, each once and in order.
    [[nodiscard]] virtual TaskSubscription subscribe_to_task(const TaskID& task_id) = 0;
    // The same, only messages whose source is USER or DROVANEL_SYSTEM.
    [[nodiscard]] virtual TaskSubscription subscribe_to_user_and_drovanel_system_messages(
        const TaskID& task_id) = 0;

    // Hands a committed message to the history and the subscribers; never throws.
    virtual void publish_task_update(const Task& task, const AnyMessage& update) noexcept = 0;

  private:
    std::filesystem::path task_sync_dir_;
};

}  // namespace drovanel
