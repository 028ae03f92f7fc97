#include "services/task_service/base_task_service.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/analytics/posthog.hpp"
#include "core/errors/assertion_error.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/utils/constants.hpp"
#include "core/utils/files.hpp"
#include "core/utils/process_env.hpp"
#include "database/sql/errors.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/config_service/config_service.hpp"
#include "services/project/project_service.hpp"

namespace drovanel {

namespace base_task_service_detail {

// Every transaction the data model service opens offers the task operations; the task service takes
// the narrower view its callers hold and works on the whole.
TaskAndDataModelTransaction& task_view(DataModelTransaction& transaction) {
    auto* task_transaction = dynamic_cast<TaskAndDataModelTransaction*>(&transaction);
    if (task_transaction == nullptr) {
        throw TypeError("The task service needs a transaction of the data model service");
    }
    return *task_transaction;
}

TaskStatusRunnerMessage status_message(TaskState outcome) {
    TaskStatusRunnerMessage message;
    message.outcome = outcome;
    return message;
}

SetUserConfigurationDataUserMessage user_configuration_message(
    const GlobalAnthropicConfiguration& configuration, bool is_claude_settings_synchronized) {
    SetUserConfigurationDataUserMessage message;
    message.anthropic_credentials = configuration.anthropic_credentials;
    if (is_claude_settings_synchronized && configuration.claude_config) {
        message.claude_global_settings = configuration.claude_config->settings;
        message.claude_global_subagents = configuration.claude_config->subagents;
    }
    return message;
}

SetProjectConfigurationDataUserMessage project_configuration_message(
    const ProjectConfiguration& configuration, std::optional<json::Json> claude_workspace_settings) {
    SetProjectConfigurationDataUserMessage message;
    message.gitlab_token = configuration.gitlab_token.value_or(Secret(""));
    message.gitlab_url = configuration.gitlab_url.value_or("");
    message.claude_workspace_settings = std::move(claude_workspace_settings);
    return message;
}

// What a notification and the log say of an error: its one text argument, else all of them.
std::string error_text(const SerializedException& error) {
    if (error.args.size() == 1 && !error.args[0].is_exception() && error.args[0].value().is_string()) {
        return error.args[0].value().get<std::string>();
    }
    return format_args_repr(error.args);
}

std::string input_class_name(const Task& task) {
    return std::visit([](const auto& input) { return std::string(input.object_type); }, task.input_data);
}

// The value of every `auth` query parameter replaced by the mask.
std::string redact_auth_query(std::string url) {
    const std::size_t query = url.find('?');
    if (query == std::string::npos) return url;
    std::size_t at = query + 1;
    while (at < url.size()) {
        std::size_t end = url.find_first_of("&#", at);
        if (end == std::string::npos) end = url.size();
        constexpr std::string_view kAuth = "auth=";
        if (url.compare(at, kAuth.size(), kAuth) == 0) {
            url.replace(at + kAuth.size(), end - at - kAuth.size(), kSecretMask);
            end = at + kAuth.size() + kSecretMask.size();
        }
        if (end >= url.size() || url[end] == '#') break;
        at = end + 1;
    }
    return url;
}

// What the spawner still takes up (a running task left by the previous process is queued again);
// only these have their histories read at start. A finished task runs again only once restored or
// unarchived, and its runner's first subscription reads its history then.
bool can_still_run(const Task& task) {
    return task.outcome == TaskState::QUEUED || task.outcome == TaskState::RUNNING;
}

std::vector<AnyMessage> stored_history(TaskAndDataModelTransaction& transaction, const TaskID& task_id) {
    std::vector<AnyMessage> history;
    for (SavedAgentMessage& saved : transaction.get_messages_for_task(task_id))
        history.push_back(std::move(saved.message));
    return history;
}

// A task's stored history, read after `published` was published to it since start: every published
// message stands in the order it was published, after the stored ones. A message is stored by its
// commit and published after it, so the read may hold a published one already: that copy goes.
std::vector<AnyMessage> merged_history(std::vector<AnyMessage> stored, std::vector<AnyMessage> published) {
    if (published.empty()) return stored;
    std::unordered_multiset<AgentMessageID> repeated;
    for (const AnyMessage& message : published) {
        if (!is_ephemeral(message)) repeated.insert(message.base().message_id);
    }
    std::vector<AnyMessage> merged;
    merged.reserve(stored.size() + published.size());
    for (AnyMessage& message : stored) {
        if (const auto found = repeated.find(message.base().message_id); found != repeated.end()) {
            repeated.erase(found);
            continue;
        }
        merged.push_back(std::move(message));
    }
    for (AnyMessage& message : published) merged.push_back(std::move(message));
    return merged;
}

template <class QueueType, class Item>
void put_safely(QueueType& queue, const Item& item, const TaskID& task_id) noexcept {
    try {
        queue.put(item);
    } catch (...) {
        log_exception(std::current_exception(), "Failed to hand a message of task {} to a subscriber",
                      task_id);
    }
}

}  // namespace base_task_service_detail

using namespace base_task_service_detail;

std::string redacted_message_json(const AnyMessage& message) {
    json::Json dumped = message.dump({});
    if (const auto* ready = message.get_if<ServerReadyAgentMessage>()) {
        dumped["url"] = redact_auth_query(ready->url);
    }
    return json::to_text(dumped);
}

BaseTaskService::BaseTaskService(
    std::shared_ptr<ConcurrencyGroup> concurrency_group, DrovanelSettings settings,
    std::shared_ptr<EnvironmentService> environment_service,
    std::shared_ptr<TaskDataModelService> data_model_service, std::shared_ptr<ConfigService> config_service,
    std::shared_ptr<GitRepoService> git_repo_service, std::shared_ptr<ProjectService> project_service,
    std::filesystem::path task_sync_dir, TaskDispatcher dispatcher, BaseTaskServiceOptions options)
    : TaskService(std::move(concurrency_group), std::move(task_sync_dir)),
      settings_(std::move(settings)),
      environment_service_(std::move(environment_service)),
      data_model_service_(std::move(data_model_service)),
      config_service_(std::move(config_service)),
      git_repo_service_(std::move(git_repo_service)),
      project_service_(std::move(project_service)),
      dispatcher_(std::move(dispatcher)),
      options_(options) {}

void BaseTaskService::start() {
    project_service_->register_watcher(
        [this](const ProjectID& project_id, const ProjectConfiguration& configuration) {
            on_updated_project_configuration(project_id, configuration);
        });
    config_service_->register_global_anthropic_configuration_watcher(
        [this](const GlobalAnthropicConfiguration& configuration) {
            on_updated_user_configuration(configuration);
        });
    log::info("Registered user configuration watcher");

    data_model_service_->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        for (const Task& task : transaction.get_active_tasks()) {
            TaskHistory history{.is_loaded = can_still_run(task)};
            if (history.is_loaded) history.messages = stored_history(transaction, task.object_id);
            const std::lock_guard lock(subscription_lock_);
            history_by_task_id_.insert_or_assign(task.object_id, std::move(history));
            latest_task_by_task_id_.insert_or_assign(task.object_id, task);
        }
    });
}

void BaseTaskService::load_histories(const std::vector<TaskID>& task_ids) {
    std::vector<TaskID> unloaded;
    {
        const std::lock_guard lock(subscription_lock_);
        for (const TaskID& task_id : task_ids) {
            const auto found = history_by_task_id_.find(task_id);
            if (found != history_by_task_id_.end() && !found->second.is_loaded) unloaded.push_back(task_id);
        }
    }
    if (unloaded.empty()) return;
    std::unordered_map<TaskID, std::vector<SavedAgentMessage>> stored;
    data_model_service_->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        stored = transaction.get_messages_for_tasks(unloaded);
    });
    const std::lock_guard lock(subscription_lock_);
    for (const TaskID& task_id : unloaded) {
        const auto found = history_by_task_id_.find(task_id);
        // Loaded by another reader meanwhile, or forgotten since (deleted): the read is stale.
        if (found == history_by_task_id_.end() || found->second.is_loaded) continue;
        std::vector<AnyMessage> history;
        if (const auto saved = stored.find(task_id); saved != stored.end()) {
            history.reserve(saved->second.size());
            for (SavedAgentMessage& message : saved->second) history.push_back(std::move(message.message));
        }
        found->second.messages = merged_history(std::move(history), std::move(found->second.messages));
        found->second.is_loaded = true;
    }
}

Task BaseTaskService::create_task(const Task& task, DataModelTransaction& transaction) {
    TaskAndDataModelTransaction& task_transaction = task_view(transaction);
    Task stored = task_transaction.upsert_task(task);
    create_message(status_message(TaskState::QUEUED), stored.object_id, task_transaction);
    {
        const std::lock_guard lock(pending_creation_mutex_);
        task_ids_pending_creation_.insert(stored.object_id);
    }
    task_transaction.add_callback([this, stored] { on_new_task(stored); });
    maybe_refresh_configuration(stored, task_transaction);
    return stored;
}

void BaseTaskService::on_new_task(const Task& task) {
    const std::lock_guard lock(pending_creation_mutex_);
    task_ids_pending_creation_.erase(task.object_id);
}

std::set<TaskID> BaseTaskService::task_ids_pending_creation() const {
    const std::lock_guard lock(pending_creation_mutex_);
    return task_ids_pending_creation_;
}

void BaseTaskService::maybe_refresh_configuration(const Task& task, DataModelTransaction& transaction) {
    const bool is_synchronized = config_service_->get_user_config().is_claude_settings_synchronized;
    const std::optional<Project> project = transaction.get_project(task.project_id);
    if (!project) throw ProjectNotFoundError(fmt::format("Project {} not found", task.project_id));
    const ProjectConfiguration configuration = project_service_->get_current_project_configuration(*project);
    create_message(
        project_configuration_message(
            configuration, is_synchronized ? configuration.claude_workspace_settings : std::nullopt),
        task.object_id, transaction);
    try {
        if (config_service_->get_anthropic_credentials()) {
            create_message(user_configuration_message(config_service_->get_global_anthropic_configuration(),
                                                      is_synchronized),
                           task.object_id, transaction);
            log::info("Sent initial user configuration to task {}", task.object_id);
        }
    } catch (const std::exception& error) {
        log::warning("Failed to send initial user configuration to task: {}", error.what());
    }
}

void BaseTaskService::on_updated_project_configuration(const ProjectID& project_id,
                                                       const ProjectConfiguration& configuration) {
    try {
        data_model_service_->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
            for (const Task& task : transaction.get_tasks_for_project(project_id, /*is_archived=*/false)) {
                create_message(
                    project_configuration_message(configuration, configuration.claude_workspace_settings),
                    task.object_id, transaction);
            }
        });
    } catch (...) {
        log_exception(std::current_exception(), "Failed to send the configuration of project {} to its tasks",
                      project_id);
    }
}

void BaseTaskService::on_updated_user_configuration(const GlobalAnthropicConfiguration& configuration) {
    log::info("User configuration updated, notifying active tasks");
    try {
        const bool is_synchronized = config_service_->get_user_config().is_claude_settings_synchronized;
        const std::size_t count =
            data_model_service_->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
                const std::vector<Task> tasks = transaction.get_active_tasks();
                for (const Task& task : tasks) {
                    create_message(user_configuration_message(configuration, is_synchronized), task.object_id,
                                   transaction);
                }
                return tasks.size();
            });
        log::info("Notified {} active tasks of configuration changes", count);
    } catch (...) {
        log_exception(std::current_exception(), "Failed to send the user configuration to the tasks");
    }
}

void BaseTaskService::create_message(const AnyMessage& message, const TaskID& task_id,
                                     DataModelTransaction& transaction) {
    TaskAndDataModelTransaction& task_transaction = task_view(transaction);
    std::optional<Task> task = task_transaction.get_task(task_id);
    if (!task) {
        throw AssertionError(fmt::format("Task {} does not exist or is deleted: it takes no {}", task_id,
                                         message.object_type()));
    }
    if (!is_ephemeral(message)) {
        task_transaction.insert_message(
            SavedAgentMessage::build(StoredMessage::from_message(message), task_id));
    }
    task_transaction.add_callback(
        [this, task = std::move(*task), message] { publish_task_update(task, message); });
}

void BaseTaskService::publish_task_update(const Task& task, const AnyMessage& update) noexcept {
    const TaskID& task_id = task.object_id;
    try {
        if (log::is_enabled(log::kTrace.no)) {
            const log::BindContext bound{{"log_type", MESSAGE_LOG_TYPE},
                                         {"task_id", task_id.str()},
                                         {"serialized_message", redacted_message_json(update)}};
            log::trace("Published new message to task listeners");
        }
    } catch (...) {
        log_exception(std::current_exception(), "Failed to log a published message of task {}", task_id);
    }
    try {
        const std::lock_guard lock(subscription_lock_);
        history_by_task_id_[task_id].messages.push_back(update);
        if (const auto found = subscriptions_by_task_id_.find(task_id);
            found != subscriptions_by_task_id_.end()) {
            for (const auto& queue : found->second) put_safely(*queue, update, task_id);
        }
        latest_task_by_task_id_.insert_or_assign(task_id, task);
        if (const auto found = subscriptions_by_user_reference_.find(task.user_reference);
            found != subscriptions_by_user_reference_.end()) {
            const auto container = std::make_shared<const TaskMessageContainer>(
                TaskMessageContainer{.tasks = {task}, .messages = {{update, task_id}}});
            for (const auto& queue : found->second) put_safely(*queue, container, task_id);
        }
    } catch (...) {
        log_exception(std::current_exception(), "Failed to publish a message of task {}", task_id);
    }
}

TaskSubscription BaseTaskService::subscribe(const TaskID& task_id, SourceFilter filter) {
    std::shared_ptr<TaskMessageQueue> queue;
    switch (filter) {
        case SourceFilter::NONE:
            queue = std::make_shared<TaskMessageQueue>();
            break;
        case SourceFilter::USER_OR_DROVANEL_SYSTEM:
            queue = std::make_shared<FilteredQueue<AnyMessage>>([](const AnyMessage& message) {
                const AgentMessageSource source = message.base().source;
                return source == AgentMessageSource::USER || source == AgentMessageSource::DROVANEL_SYSTEM;
            });
            break;
        case SourceFilter::RUNNER:
            queue = std::make_shared<FilteredQueue<AnyMessage>>([](const AnyMessage& message) {
                return message.base().source == AgentMessageSource::RUNNER;
            });
            break;
    }
    // Once loaded, a history stays so until the task is deleted.
    load_histories({task_id});
    {
        const std::lock_guard lock(subscription_lock_);
        subscriptions_by_task_id_[task_id].push_back(queue);
        if (const auto history = history_by_task_id_.find(task_id); history != history_by_task_id_.end()) {
            for (const AnyMessage& message : history->second.messages) queue->put(message);
        }
    }
    return TaskSubscription(queue, [this, task_id, registered = queue.get()] {
        const std::lock_guard lock(subscription_lock_);
        const auto found = subscriptions_by_task_id_.find(task_id);
        if (found == subscriptions_by_task_id_.end()) return;
        std::erase_if(found->second, [&](const auto& queue) { return queue.get() == registered; });
        if (found->second.empty()) subscriptions_by_task_id_.erase(found);
    });
}

TaskSubscription BaseTaskService::subscribe_to_task(const TaskID& task_id) {
    return subscribe(task_id, SourceFilter::NONE);
}

TaskSubscription BaseTaskService::subscribe_to_user_and_drovanel_system_messages(const TaskID& task_id) {
    return subscribe(task_id, SourceFilter::USER_OR_DROVANEL_SYSTEM);
}

UserTasksSubscription BaseTaskService::subscribe_to_all_tasks_for_user(
    const UserReference& user_reference, std::shared_ptr<TaskMessageContainerQueue> queue) {
    const auto is_listed = [&](const Task& task) {
        return task.user_reference == user_reference && !task.is_deleted;
    };
    std::vector<TaskID> listed;
    {
        const std::lock_guard lock(subscription_lock_);
        for (const auto& [task_id, task] : latest_task_by_task_id_) {
            if (is_listed(task)) listed.push_back(task_id);
        }
    }
    // Only tasks known at start are ever unloaded, and those are all listed already.
    load_histories(listed);
    {
        const std::lock_guard lock(subscription_lock_);
        subscriptions_by_user_reference_[user_reference].push_back(queue);
        TaskMessageContainer first;
        for (const auto& [task_id, task] : latest_task_by_task_id_) {
            if (!is_listed(task)) continue;
            first.tasks.push_back(task);
            if (const auto history = history_by_task_id_.find(task_id);
                history != history_by_task_id_.end()) {
                for (const AnyMessage& message : history->second.messages)
                    first.messages.emplace_back(message, task_id);
            }
        }
        queue->put(std::make_shared<const TaskMessageContainer>(std::move(first)));
    }
    return UserTasksSubscription(queue, [this, user_reference, registered = queue.get()] {
        const std::lock_guard lock(subscription_lock_);
        const auto found = subscriptions_by_user_reference_.find(user_reference);
        if (found == subscriptions_by_user_reference_.end()) return;
        std::erase_if(found->second, [&](const auto& queue) { return queue.get() == registered; });
        if (found->second.empty()) subscriptions_by_user_reference_.erase(found);
    });
}

std::optional<Task> BaseTaskService::get_task(const TaskID& task_id, DataModelTransaction& transaction) {
    return task_view(transaction).get_task(task_id);
}

std::optional<EnvironmentTypes> BaseTaskService::get_task_environment(const TaskID& task_id,
                                                                      DataModelTransaction& /*transaction*/) {
    // Neither message is ever stored: what was published since start tells, whether the stored
    // history was read or not.
    static_assert(EnvironmentCreatedRunnerMessage::is_ephemeral &&
                  EnvironmentStoppedRunnerMessage::is_ephemeral);
    const std::lock_guard lock(subscription_lock_);
    const auto found = history_by_task_id_.find(task_id);
    if (found == history_by_task_id_.end()) return std::nullopt;
    const std::vector<AnyMessage>& history = found->second.messages;
    for (auto message = history.rbegin(); message != history.rend(); ++message) {
        if (message->holds<EnvironmentStoppedRunnerMessage>()) return std::nullopt;
        if (const auto* created = message->get_if<EnvironmentCreatedRunnerMessage>())
            return created->environment;
    }
    return std::nullopt;
}

std::vector<AnyMessage> BaseTaskService::get_saved_messages_for_task(const TaskID& task_id,
                                                                     DataModelTransaction& transaction) {
    return stored_history(task_view(transaction), task_id);
}

Task BaseTaskService::complete_at_once(TaskAndDataModelTransaction& transaction, Task task,
                                       TaskState outcome) {
    task.outcome = outcome;
    if (outcome == TaskState::ARCHIVED) {
        task.is_archived = true;
        task.is_archiving = false;
    } else {
        task.is_deleted = true;
        task.is_deleting = false;
    }
    Task stored = transaction.upsert_task(task);
    // Subscribers learn the final record from a status message; no stop request is left in the
    // history for a later run to find.
    const AnyMessage status = status_message(outcome);
    transaction.add_callback([this, stored, status] {
        publish_task_update(stored, status);
        if (stored.is_deleted) forget_deleted_task(stored.object_id);
    });
    return stored;
}

Task BaseTaskService::set_archived(const TaskID& task_id, bool is_archived,
                                   DataModelTransaction& transaction) {
    TaskAndDataModelTransaction& task_transaction = task_view(transaction);
    if (is_archived) {
        log::info("Archiving task {}", task_id);
        task_transaction.lock_for_writing();
        std::optional<Task> task = task_transaction.get_task(task_id);
        if (!task) throw TaskNotFound(task_id);
        if (task->is_archived || task->is_archiving) return *task;
        // Only a running task has a runner to honour a stop request.
        if (task->outcome != TaskState::RUNNING)
            return complete_at_once(task_transaction, *task, TaskState::ARCHIVED);
        task->is_archiving = true;
        Task stored = task_transaction.upsert_task(*task);
        create_message(StopAgentUserMessage{}, task_id, task_transaction);
        return stored;
    }

    log::info("Unarchiving task {}", task_id);
    // Counted before each read, so that an archive completed between the read and the wait is not
    // waited for.
    const auto finalized_count = [this] {
        const std::lock_guard lock(finalized_mutex_);
        return finalized_count_;
    };
    std::uint64_t seen = finalized_count();
    std::optional<Task> task = task_transaction.get_task(task_id);
    if (!task) throw TaskNotFound(task_id);
    if (!task->is_archived && !task->is_archiving) return *task;
    const auto deadline =
        std::chrono::steady_clock::now() + to_steady_duration(options_.unarchive_wait_limit);
    while (task->is_archiving && std::chrono::steady_clock::now() < deadline) {
        {
            // Woken by every finalization; the poll interval bounds a wait for a change made elsewhere.
            std::unique_lock lock(finalized_mutex_);
            finalized_.wait_until(
                lock,
                std::min(deadline, std::chrono::steady_clock::now() +
                                       to_steady_duration(options_.unarchive_poll_interval)),
                [&] { return finalized_count_ != seen; });
            seen = finalized_count_;
        }
        task = task_transaction.get_task(task_id);
        if (!task) throw TaskNotFound(task_id);
    }
    // The wait is over (a finalization must be able to write meanwhile): from here no other writer
    // comes between the read and the write.
    task_transaction.lock_for_writing();
    task = task_transaction.get_task(task_id);
    if (!task) throw TaskNotFound(task_id);
    if (!task->is_archived && !task->is_archiving) return *task;
    if (task->is_archiving) {
        throw InvalidTaskOperation(
            fmt::format("Task must be archived before unarchiving - task is still in the middle of archiving "
                        "after {:g} seconds",
                        options_.unarchive_wait_limit.count()));
    }
    task->is_archived = false;
    task->outcome = TaskState::QUEUED;
    Task stored = task_transaction.upsert_task(*task);
    create_message(status_message(TaskState::QUEUED), task_id, task_transaction);
    const std::optional<Project> project = task_transaction.get_project(stored.project_id);
    if (!project) throw ProjectNotFoundError(fmt::format("Project {} not found", stored.project_id));
    create_message(project_configuration_message(
                       project_service_->get_current_project_configuration(*project), std::nullopt),
                   task_id, task_transaction);
    return stored;
}

Task BaseTaskService::restore_task(const TaskID& task_id, DataModelTransaction& transaction) {
    TaskAndDataModelTransaction& task_transaction = task_view(transaction);
    task_transaction.lock_for_writing();
    std::optional<Task> task = task_transaction.get_task(task_id);
    if (!task) throw TaskNotFound(task_id);
    if (task->outcome != TaskState::FAILED) {
        throw InvalidTaskOperation("Task is not in a failed state - cannot restore");
    }
    task->outcome = TaskState::QUEUED;
    Task stored = task_transaction.upsert_task(*task);
    create_message(status_message(TaskState::QUEUED), task_id, task_transaction);
    task_transaction.add_callback([this, stored] { on_restore_task(stored); });
    return stored;
}

void BaseTaskService::delete_task(const TaskID& task_id, DataModelTransaction& transaction) {
    TaskAndDataModelTransaction& task_transaction = task_view(transaction);
    // A spawner starting the task must not come between this read and the write.
    task_transaction.lock_for_writing();
    std::optional<Task> task = task_transaction.get_task(task_id);
    if (!task) throw TaskNotFound(task_id);
    if (task->outcome != TaskState::RUNNING) {
        complete_at_once(task_transaction, *task, TaskState::DELETED);
        return;
    }
    task->is_deleting = true;
    task_transaction.upsert_task(*task);
    create_message(StopAgentUserMessage{}, task_id, task_transaction);
}

std::filesystem::path BaseTaskService::artifact_path(const TaskID& task_id,
                                                     std::string_view artifact_name) const {
    if (artifact_name.empty() || artifact_name == "." || artifact_name == ".." ||
        artifact_name.find('/') != std::string_view::npos ||
        artifact_name.find('\0') != std::string_view::npos) {
        throw InvalidTaskOperation(
            fmt::format("Invalid artifact name {:?}: it must be one plain file name", artifact_name));
    }
    return std::filesystem::absolute(task_sync_dir()) / task_id.str() / std::string(artifact_name);
}

std::string BaseTaskService::get_artifact_file_url(const TaskID& task_id, std::string_view artifact_name) {
    return "file://" + artifact_path(task_id, artifact_name).string();
}

void BaseTaskService::set_artifact_file_data(const TaskID& task_id, std::string_view artifact_name,
                                             std::string_view data) {
    const std::filesystem::path path = artifact_path(task_id, artifact_name);
    log::info("writing artifact data to {}", path.string());
    std::filesystem::create_directories(path.parent_path());
    atomic_writer_to(path,
                     [&](const std::filesystem::path& temporary_file) {
                         std::ofstream out(temporary_file, std::ios::binary | std::ios::trunc);
                         out.write(data.data(), static_cast<std::streamsize>(data.size()));
                         out.close();
                         if (!out) {
                             throw FileSystemError("Failed to write artifact " + path.string(),
                                                   std::make_error_code(std::errc::io_error), temporary_file);
                         }
                     },
                     {.replace_if_exists = true});
}

ServiceCollectionForTask BaseTaskService::get_services_for_task() {
    return {.settings = settings_,
            .data_model_service = data_model_service_,
            .environment_service = environment_service_,
            .config_service = config_service_,
            .git_repo_service = git_repo_service_,
            .project_service = project_service_,
            .task_service = shared_from_this()};
}

std::map<TaskID, Timestamp> BaseTaskService::completion_deadlines() const {
    const std::lock_guard lock(completion_deadline_mutex_);
    return completion_deadline_;
}

void BaseTaskService::remove_completion_deadline(const TaskID& task_id) {
    const std::lock_guard lock(completion_deadline_mutex_);
    completion_deadline_.erase(task_id);
}

void BaseTaskService::run_task(const Task& task, const ServiceCollectionForTask& services,
                               const DrovanelSettings& settings, ConcurrencyGroup& concurrency_group) {
    const log::BindContext bound{{"task_id", task.object_id.str()}};
    try {
        analytics::emit_posthog_event(
            analytics::PosthogEventModel<>{.name = analytics::DrovanelPosthogEvent::TASK_RUN_TASK_STARTED,
                                           .component = analytics::ProductComponent::TASK,
                                           .task_id = task.object_id.str()});
        log::info("Running task {} {}", input_class_name(task), task.object_id);
        if (task.outcome != TaskState::RUNNING) {
            throw AssertionError(fmt::format("Task {} must be RUNNING to run", task.object_id));
        }
        std::optional<Timestamp> deadline;
        if (task.max_seconds) {
            deadline = get_current_time() + std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::duration<double>(*task.max_seconds));
            const std::lock_guard lock(completion_deadline_mutex_);
            completion_deadline_.insert_or_assign(task.object_id, *deadline);
        }

        TaskState outcome = TaskState::FAILED;
        std::optional<TaskTransactionCallback> callback;
        std::optional<SerializedException> error;
        bool is_user_notified = false;
        std::exception_ptr failure;
        std::exception_ptr to_reraise;
        try {
            callback = dispatcher_(task, services, deadline, settings, concurrency_group);
            outcome = TaskState::SUCCEEDED;
            log::debug("Finished running task {}", task.object_id);
        } catch (const UserPausedTaskError&) {
            const std::optional<Task> current =
                data_model_service_->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
                    return transaction.get_task(task.object_id);
                });
            if (current && current->is_deleting) {
                outcome = TaskState::DELETED;
            } else if (current && current->is_archiving) {
                outcome = TaskState::ARCHIVED;
            } else {
                outcome = TaskState::QUEUED;
            }
        } catch (const UserStoppedTaskError&) {
            outcome = TaskState::CANCELLED;
        } catch (const TaskError& task_error) {
            callback = task_error.transaction_callback();
            error = SerializedException::build_with_caller_stack(std::current_exception());
            is_user_notified = task_error.is_user_notified();
            failure = std::current_exception();
        } catch (const ExpectedError&) {
            error = SerializedException::build_with_caller_stack(std::current_exception());
            log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                          "Task execution failed with expected error");
            failure = std::current_exception();
        } catch (const std::exception&) {
            error = SerializedException::build_with_caller_stack(std::current_exception());
            log_exception(std::current_exception(), ExceptionPriority::MEDIUM_PRIORITY,
                          "Task execution failed with unexpected error");
            failure = std::current_exception();
        } catch (...) {
            // A termination request: the task is failed, then the request goes on.
            error = SerializedException::build_with_caller_stack(std::current_exception());
            log_exception(std::current_exception(), ExceptionPriority::HIGH_PRIORITY,
                          "Task execution failed unexpectedly");
            to_reraise = std::current_exception();
        }
        finalize_task(task, outcome, error, callback, is_user_notified);
        // The database cannot go on, or a developer wants to see the failure where it happened.
        if (failure && (sql::is_irrecoverable_exception(failure) || is_live_debugging()))
            to_reraise = failure;
        if (to_reraise) std::rethrow_exception(to_reraise);
    } catch (...) {
        log_exception(std::current_exception(), ExceptionPriority::HIGH_PRIORITY,
                      "Task processing failed unexpectedly");
        throw;
    }
}

void BaseTaskService::finalize_task(const Task& task, TaskState outcome,
                                    const std::optional<SerializedException>& error,
                                    const std::optional<TaskTransactionCallback>& transaction_callback,
                                    bool is_user_notified) {
    const TaskID& task_id = task.object_id;
    data_model_service_->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        // A delete or archive marked meanwhile must not be written over with the copy read here.
        transaction.lock_for_writing();
        if (outcome == TaskState::DELETED || outcome == TaskState::ARCHIVED) {
            std::optional<Task> current = transaction.get_task(task_id);
            if (!current) return;
            current->outcome = outcome;
            if (outcome == TaskState::DELETED) {
                current->is_deleted = true;
                current->is_deleting = false;
                transaction.add_callback([this, task_id] { forget_deleted_task(task_id); });
            } else {
                current->is_archived = true;
                current->is_archiving = false;
            }
            transaction.upsert_task(*current);
            return;
        }
        if (transaction_callback && *transaction_callback) (*transaction_callback)(transaction);
        std::optional<Task> current = transaction.get_task(task_id);
        if (!current) return;
        if (current->outcome != TaskState::CANCELLED && current->outcome != outcome) {
            current->outcome = outcome;
            if (error) current->error = error;
            transaction.upsert_task(*current);
        }
        if (error && !is_user_notified) notify_about_task_error(transaction, *current, *error);
        create_message(status_message(outcome), task_id, transaction);
    });
    {
        const std::lock_guard lock(finalized_mutex_);
        ++finalized_count_;
    }
    finalized_.notify_all();
}

void BaseTaskService::notify_about_task_error(DataModelTransaction& transaction, const Task& task,
                                              const SerializedException& error) {
    Notification notification;
    notification.user_reference = task.user_reference;
    notification.task_id = task.object_id;
    notification.importance = NotificationImportance::TIME_SENSITIVE;
    notification.message = error_text(error) + "\n" + error.as_formatted_traceback();
    transaction.insert_notification(notification);
    log::info("Publishing task error {}{} for task {}", error.exception, format_args_repr(error.args),
              task.object_id);
}

void BaseTaskService::forget_deleted_task(const TaskID& task_id) noexcept {
    {
        const std::lock_guard lock(subscription_lock_);
        history_by_task_id_.erase(task_id);
        latest_task_by_task_id_.erase(task_id);
    }
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(settings_.LOG_PATH) / "tasks" / (task_id.str() + ".json"),
                            ignored);
}

}  // namespace drovanel
