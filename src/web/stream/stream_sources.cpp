#include "web/stream/stream_sources.hpp"

#include <string>

#include "core/log/jsonl_follower.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/models/time.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "services/project/project_service.hpp"

namespace drovanel::web {
namespace stream_sources_detail {

std::string error_type_name(const std::exception_ptr& error) {
    return get_fully_qualified_name_for_error(error);
}

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Puts each accepted log record into the connection's queue.
struct LogRecordQueue {
    StreamSourceQueue& queue;
    void put(json::Json record) { queue.put(StreamSourceItem(std::move(record))); }
};

}  // namespace stream_sources_detail

LocalRepoInfoExfiltrationCallback::LocalRepoInfoExfiltrationCallback(
    const CompleteServiceCollection& services, UserReference user_reference, ProjectID project_id)
    : services_(services), user_reference_(std::move(user_reference)), project_id_(std::move(project_id)) {}

std::optional<LocalRepoInfo> LocalRepoInfoExfiltrationCallback::operator()() {
    try {
        const Project project = services_.data_model_service->run_transaction(
            RequestID(), [&](DataModelTransaction& transaction) {
                std::optional<Project> found = transaction.get_project(project_id_);
                if (!found)
                    throw ProjectNotFoundError(fmt::format("Project {} not found", project_id_.str()));
                return *found;
            });
        const auto read_info = [&](ReadOnlyGitRepo& repo) -> std::optional<LocalRepoInfo> {
            std::string branch;
            try {
                branch = repo.get_current_git_branch();
            } catch (const GitRepoPathNotFoundError& e) {
                // Git cannot even start in a folder that is gone.
                log::debug("Failed to get current git branch because the repo doesn't exist: {}", e.what());
                return std::nullopt;
            } catch (const GitRepoError& e) {
                std::error_code error;
                if (!std::filesystem::exists(repo.get_repo_path(), error)) {
                    log::debug("Failed to get current git branch because the repo doesn't exist: {}",
                               e.what());
                    return std::nullopt;
                }
                if (!e.branch_name() || e.branch_name()->empty()) {
                    log::debug("There is no current branch: {}", e.what());
                    return std::nullopt;
                }
                throw;
            }
            GitRepoStatus status = repo.get_current_status(/*is_read_only_and_lockless=*/true);
            first_failure_.reset();
            return LocalRepoInfo{
                .status = std::move(status), .current_branch = branch, .project_id = project_id_};
        };
        // A repository another user holds (a merge, a task's set-up, another stream's poll) is
        // polled again at the next round: a poll that queued behind them would hold up the stream's
        // ending for as long as they take.
        std::optional<LocalRepoInfo> info;
        if (!services_.git_repo_service->try_open_local_user_git_repo_for_read(
                project, [&](ReadOnlyGitRepo& repo) { info = read_info(repo); }))
            return std::nullopt;
        return info;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!first_failure_) {
            first_failure_ = Failure{.time = get_current_time(), .error = error};
            log_exception(error, ExceptionPriority::LOW_PRIORITY,
                          "Failed to get user's git repository state");
        } else {
            log::info("Still failing to get user's git repository state: {} (original was {} @ {})",
                      stream_sources_detail::error_text(error),
                      stream_sources_detail::error_type_name(first_failure_->error),
                      format_iso8601(first_failure_->time));
        }
        return std::nullopt;
    }
}

LocalRepoInfoPollingManager::LocalRepoInfoPollingManager(const CompleteServiceCollection& services,
                                                         UserSession user_session,
                                                         std::shared_ptr<StreamSourceQueue> queue,
                                                         ConcurrencyGroup& concurrency_group,
                                                         Seconds interval)
    : services_(services),
      user_session_(std::move(user_session)),
      queue_(std::move(queue)),
      concurrency_group_(concurrency_group),
      interval_(interval) {}

LocalRepoInfoPollingManager::~LocalRepoInfoPollingManager() {
    shutdown();
}

void LocalRepoInfoPollingManager::initialize() {
    for (const Project& project : services_.project_service->get_active_projects()) {
        if (!project.is_deleted) ensure_poller(project.object_id);
    }
}

void LocalRepoInfoPollingManager::update_pollers_based_on_stream(const std::vector<StreamSourceItem>& batch) {
    for (const auto& item : batch) {
        const auto* transaction = std::get_if<CompletedTransaction>(&item);
        if (transaction == nullptr) continue;
        for (const auto& model : transaction->updated_models) {
            const auto* project = std::get_if<Project>(&model);
            if (project == nullptr) continue;
            if (project->is_deleted) {
                stop_poller(project->object_id);
            } else {
                ensure_poller(project->object_id);
            }
        }
    }
}

void LocalRepoInfoPollingManager::shutdown() {
    // Every poll in progress ends side by side: the wait is the slowest one's, not their sum.
    for (auto& [id, source] : pollers_) source->request_stop();
    while (!pollers_.empty()) stop_poller(pollers_.begin()->first);
}

std::vector<ProjectID> LocalRepoInfoPollingManager::polled_project_ids() const {
    std::vector<ProjectID> ids;
    for (const auto& [id, source] : pollers_) ids.push_back(id);
    return ids;
}

void LocalRepoInfoPollingManager::ensure_poller(const ProjectID& project_id) {
    if (pollers_.contains(project_id)) return;
    auto callback = std::make_shared<LocalRepoInfoExfiltrationCallback>(
        services_, user_session_.user_reference, project_id);
    auto source = std::make_unique<Source>(
        [callback]() -> std::optional<StreamSourceItem> {
            std::optional<LocalRepoInfo> info = (*callback)();
            if (!info) return std::nullopt;
            return StreamSourceItem(std::move(*info));
        },
        queue_, interval_, concurrency_group_);
    source->start();
    pollers_.emplace(project_id, std::move(source));
}

void LocalRepoInfoPollingManager::stop_poller(const ProjectID& project_id) {
    const auto found = pollers_.find(project_id);
    if (found == pollers_.end()) return;
    std::unique_ptr<Source> source = std::move(found->second);
    pollers_.erase(found);
    try {
        source->stop();
    } catch (...) {
        log_exception(std::current_exception(), "A repository poller of project {} failed", project_id.str());
    }
}

bool take_command_log_record(json::Json& record, const TaskID& task_id) {
    if (!record.is_object()) return false;
    const auto inner = record.find("record");
    if (inner == record.end() || !inner->is_object()) return false;
    const auto extra = inner->find("extra");
    if (extra == inner->end() || !extra->is_object()) return false;
    const auto type = extra->find("log_type");
    if (type == extra->end() || !type->is_string() || type->get_ref<const std::string&>() != "command_log") {
        return false;
    }
    record["task_id"] = task_id.str();
    return true;
}

LogWatcher::LogWatcher(std::filesystem::path log_file, TaskID task_id,
                       std::shared_ptr<StreamSourceQueue> queue, ConcurrencyGroup& concurrency_group,
                       Seconds check_interval)
    : stop_event_(std::make_shared<Event>()) {
    thread_ = concurrency_group.start_new_thread(
        [log_file = std::move(log_file), task_id, queue = std::move(queue), stop = stop_event_,
         check_interval] {
            stream_sources_detail::LogRecordQueue output{*queue};
            log::observe_jsonl_log_file(
                log_file, output,
                [&](json::Json& record) { return take_command_log_record(record, task_id); }, *stop,
                check_interval);
        },
        {.name = "task_log_watcher", .target_name = "observe_jsonl_log_file"});
}

LogWatcher::~LogWatcher() {
    stop();
}

void LogWatcher::request_stop() {
    stop_event_->set();
}

void LogWatcher::stop() {
    request_stop();
    try {
        thread_->join(kLogWatcherStopTimeout);
    } catch (...) {  // NOLINT(bugprone-empty-catch): logged by the thread and recorded by its group
    }
    if (thread_->is_alive()) log::error("File watcher thread did not shut down in time.");
}

bool LogWatcher::is_alive() const {
    return thread_->is_alive();
}

bool should_watch_task_log(const Task& task) {
    return !task.is_deleted && !task.is_archived &&
           std::holds_alternative<AgentTaskInputsV1>(task.input_data) &&
           (task.outcome == TaskState::RUNNING || task.outcome == TaskState::FAILED);
}

TaskLogWatcherManager::TaskLogWatcherManager(const CompleteServiceCollection& services,
                                             std::shared_ptr<StreamSourceQueue> queue,
                                             ConcurrencyGroup& concurrency_group, UserSession user_session,
                                             std::filesystem::path log_folder, Seconds check_interval)
    : services_(services),
      queue_(std::move(queue)),
      concurrency_group_(concurrency_group),
      user_session_(std::move(user_session)),
      log_folder_(std::move(log_folder)),
      check_interval_(check_interval) {}

TaskLogWatcherManager::~TaskLogWatcherManager() {
    shutdown();
}

void TaskLogWatcherManager::initialize(const UserReference& user_reference) {
    const std::vector<Task> tasks =
        user_session_.open_transaction(services_, [&](DataModelTransaction& transaction) {
            return static_cast<TaskAndDataModelTransaction&>(transaction).get_tasks_for_user(user_reference);
        });
    for (const Task& task : tasks) update_watcher(task);
}

void TaskLogWatcherManager::update_watchers_based_on_stream(const std::vector<StreamSourceItem>& batch) {
    std::map<TaskID, const Task*> latest;
    for (const auto& item : batch) {
        const auto* container = std::get_if<std::shared_ptr<const TaskMessageContainer>>(&item);
        if (container == nullptr || !*container) continue;
        for (const Task& task : (*container)->tasks) latest.insert_or_assign(task.object_id, &task);
    }
    for (const auto& [task_id, task] : latest) update_watcher(*task);
}

void TaskLogWatcherManager::shutdown() {
    for (auto& [task_id, watcher] : watchers_) watcher->request_stop();
    for (auto& [task_id, watcher] : watchers_) watcher->stop();
    watchers_.clear();
}

std::vector<TaskID> TaskLogWatcherManager::watched_task_ids() const {
    std::vector<TaskID> ids;
    for (const auto& [id, watcher] : watchers_) ids.push_back(id);
    return ids;
}

void TaskLogWatcherManager::update_watcher(const Task& task) {
    const bool should_watch = should_watch_task_log(task);
    const auto found = watchers_.find(task.object_id);
    if (should_watch && found == watchers_.end()) {
        watchers_.emplace(task.object_id, std::make_unique<LogWatcher>(
                                              log_folder_ / "tasks" / (task.object_id.str() + ".json"),
                                              task.object_id, queue_, concurrency_group_, check_interval_));
    } else if (!should_watch && found != watchers_.end()) {
        found->second->stop();
        watchers_.erase(found);
    }
}

}  // namespace drovanel::web
