#include "services/local_sync/default_local_sync_service.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/errors/assertion_error.hpp"
#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/primitives/log_runtime.hpp"
#include "core/serialization/serialized_exception.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/local_sync/mutagen_sync.hpp"
#include "services/local_sync/sync_update_messenger.hpp"

namespace drovanel {
namespace {

// "['a', 'b']", as the mismatch line has always shown the sessions.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index > 0) text += ", ";
        text += "'" + names[index] + "'";
    }
    return text + "]";
}

AnyMessage as_any_message(const LocalSyncSentMessage& message) {
    return std::visit([](const auto& inner) { return AnyMessage(inner); }, message);
}

}  // namespace

DefaultLocalSyncService::DefaultLocalSyncService(std::shared_ptr<ConcurrencyGroup> concurrency_group,
                                                 std::shared_ptr<GitRepoService> git_repo_service,
                                                 std::shared_ptr<TaskService> task_service,
                                                 std::shared_ptr<DataModelService> data_model_service,
                                                 LiveEnvironmentLookup find_live_environment,
                                                 DefaultLocalSyncServiceOptions options)
    : LocalSyncService(std::move(concurrency_group)),
      git_repo_service_(std::move(git_repo_service)),
      task_service_(std::move(task_service)),
      data_model_service_(std::move(data_model_service)),
      find_live_environment_(std::move(find_live_environment)),
      options_(std::move(options)) {}

std::shared_ptr<LocalSyncSession> DefaultLocalSyncService::current_session() const {
    const std::lock_guard lock(session_lock_);
    return session_;
}

std::optional<SyncSessionInfo> DefaultLocalSyncService::current_info() const {
    const auto session = current_session();
    if (!session) return std::nullopt;
    return session->session_info();
}

std::optional<LocalSyncSessionState> DefaultLocalSyncService::get_session_state() {
    const auto session = current_session();
    if (!session) return std::nullopt;
    return session->state();
}

bool DefaultLocalSyncService::is_task_synced(const TaskID& task_id) {
    const auto info = current_info();
    return info && info->task_id == task_id;
}

std::unique_lock<std::timed_mutex> DefaultLocalSyncService::try_transition(std::string action,
                                                                           const TaskID& task_id) {
    std::unique_lock lock(transition_lock_, std::try_to_lock);
    if (!lock.owns_lock()) throw OtherSyncTransitionInProgressError(std::move(action), task_id);
    return lock;
}

void DefaultLocalSyncService::ensure_session_is_stopped() {
    const auto session = current_session();
    if (!session) return;
    session->stop();
    const std::lock_guard lock(session_lock_);
    if (session_ == session) {
        session_.reset();
        session_environment_.reset();
    }
}

void DefaultLocalSyncService::sync_to_task(const TaskID& task_id, DataModelTransaction& transaction,
                                           const std::optional<Task>& given_task) {
    log_runtime("LOCAL_SYNC.sync_to_task", [&] {
        const auto lock = try_transition("sync to task", task_id);
        const std::optional<Task> task =
            given_task ? given_task : task_service_->get_task(task_id, transaction);
        if (!task) throw AssertionError(fmt::format("Task {} not found", task_id.str()));
        const auto* state =
            task->current_state ? std::get_if<AgentTaskStateV1>(&*task->current_state) : nullptr;
        if (state == nullptr || !state->branch_name) {
            throw AssertionError(fmt::format("Task {} has no agent task state with a branch", task_id.str()));
        }
        const std::optional<Project> project = transaction.get_project(task->project_id);
        if (!project) throw AssertionError(fmt::format("Project {} not found", task->project_id.str()));
        start_sync(*task, *project, *state->branch_name, transaction);
    });
}

void DefaultLocalSyncService::start_sync(const Task& task, const Project& project, const std::string& branch,
                                         DataModelTransaction& transaction) {
    const TaskID& task_id = task.object_id;
    log::info("Starting sync for task {}", task_id.str());
    const std::optional<EnvironmentTypes> descriptor =
        task_service_->get_task_environment(task_id, transaction);
    const std::shared_ptr<Environment> environment =
        descriptor ? find_live_environment_(*descriptor) : nullptr;
    if (!environment) throw AssertionError(fmt::format("Task {} has no running environment", task_id.str()));

    const std::optional<SyncSessionInfo> previous = current_info();
    const bool is_same_project_switch = previous && previous->project_id == task.project_id;
    std::optional<SyncSessionInfo> new_info;
    try {
        if (previous) {
            try {
                log_runtime("LOCAL_SYNC.sync_to_task._unsync_from_previous_task", [&] {
                    stop_sync(previous->task_id, transaction, {.is_switching = is_same_project_switch});
                });
            } catch (const LocalSyncError&) {
                log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                              "LOCAL_SYNC: switch disabling failed for sync {sync}",
                              fmt::arg("sync", previous->sync_name));
            }
        }
        send_message(task_id, LocalSyncSetupStartedMessage{}, transaction);
        terminate_leftover_sessions(task.project_id);
        // The project's repository lock is held until the session runs: no other handle writes the
        // user's repository while it is mirrored.
        git_repo_service_->open_local_user_git_repo_for_write(project, [&](WritableGitRepo& repo) {
            if (is_same_project_switch) {
                new_info = SyncSessionInfo{.task_id = task_id,
                                           .project_id = task.project_id,
                                           .sync_name = mutagen_sync_name_for(task.project_id, task_id),
                                           .sync_branch = branch,
                                           .original_branch = previous->original_branch};
            } else {
                new_info = SyncSessionInfo{.task_id = task_id,
                                           .project_id = task.project_id,
                                           .sync_name = mutagen_sync_name_for(task.project_id, task_id),
                                           .sync_branch = branch,
                                           .original_branch = repo.get_current_git_branch()};
            }
            auto messenger =
                std::make_shared<SyncUpdateMessenger>(*new_info, data_model_service_, task_service_);
            auto session = log_runtime("LOCAL_SYNC.LocalSyncSession.build_and_start", [&] {
                return LocalSyncSession::build_and_start(
                    *environment, *new_info, repo.get_repo_path(), std::move(messenger),
                    concurrency_group().make_concurrency_group("local_sync_session_for_" + task_id.str()),
                    options_.session);
            });
            const std::lock_guard lock(session_lock_);
            session_ = std::move(session);
            session_environment_ = environment;
        });
        log::info("Successfully enabled sync for task {}", task_id.str());
    } catch (const SyncStartupError& error) {
        const bool is_refused = dynamic_cast<const ExpectedSyncStartupError*>(&error) != nullptr;
        stop_sync(task_id, transaction,
                  {.is_failed_start = true, .failed_start_info = new_info, .is_refused_start = is_refused});
        throw;
    } catch (const std::exception& error) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "LOCAL_SYNC: Failed to start sync for task {task_id}",
                      fmt::arg("task_id", task_id.str()));
        const SyncStartupError startup_error(
            fmt::format("Failed to start sync for task {}: {}", task_id.str(), error.what()), task_id, branch,
            std::current_exception());
        send_error(task_id, std::make_exception_ptr(startup_error), transaction);
        stop_sync(task_id, transaction, {.is_failed_start = true, .failed_start_info = new_info});
        throw startup_error;
    }
}

void DefaultLocalSyncService::unsync_from_task(const TaskID& task_id, DataModelTransaction& transaction) {
    log_runtime("LOCAL_SYNC.unsync_from_task", [&] {
        const auto lock = try_transition("unsync from task", task_id);
        stop_sync(task_id, transaction, {});
    });
}

void DefaultLocalSyncService::stop_sync(const TaskID& task_id, DataModelTransaction& transaction,
                                        const StopOptions& options) {
    const char* reason = options.is_switching      ? "switching to a new task"
                         : options.is_failed_start ? "startup error cleanup"
                                                   : "stopping active sync";
    log::info("Stopping active sync for task {}: {}", task_id.str(), reason);
    const std::optional<SyncSessionInfo> info =
        options.failed_start_info ? options.failed_start_info : current_info();
    if (!info || info->task_id != task_id) {
        log::debug("No active sync found for task {}. Sending stop message in case of manual cleanup",
                   task_id.str());
        send_message(task_id, LocalSyncDisabledMessage{}, transaction);
        return;
    }
    try {
        bool was_paused = false;
        if (const auto session = current_session()) {
            const auto state = session->state();
            was_paused = state && state->high_level_status() == LocalSyncHighLevelStatus::PAUSED;
        }
        ensure_session_is_stopped();
        if (was_paused) {
            log::info("Unsyncing from paused task {} and leaving behind state as-is", task_id.str());
            send_message(task_id, LocalSyncDisabledMessage{}, transaction);
            return;
        }
        const std::optional<Task> task = task_service_->get_task(task_id, transaction);
        if (!task) throw AssertionError(fmt::format("Task {} not found", task_id.str()));
        const std::optional<Project> project = transaction.get_project(task->project_id);
        if (!project) throw AssertionError(fmt::format("Project {} not found", task->project_id.str()));
        bool is_left_as_is = false;
        git_repo_service_->open_local_user_git_repo_for_write(*project, [&](WritableGitRepo& repo) {
            const GitRepoStatus status = repo.get_current_status();
            if (status.is_in_intermediate_state()) {
                log::info("Unexpected status {}: unsyncing from task {} and leaving behind state as-is",
                          status.describe(), task_id.str());
                is_left_as_is = true;
                return;
            }
            // A refused start never touched the work tree: the user's changes stay.
            if (!options.is_refused_start) repo.reset_working_directory();
            if (!options.is_switching) repo.git_checkout_branch(info->original_branch);
        });
        if (is_left_as_is) {
            send_message(task_id, LocalSyncDisabledMessage{}, transaction);
            return;
        }
    } catch (const GitRepoError&) {
        fail_stop(task_id, *info, std::current_exception(), transaction);
    } catch (const MutagenSyncError&) {
        fail_stop(task_id, *info, std::current_exception(), transaction);
    } catch (const SyncCleanupError&) {
        fail_stop(task_id, *info, std::current_exception(), transaction);
    }
    if (options.is_failed_start) {
        log::info("Sync cleanup completed for task {} after startup error", task_id.str());
        return;
    }
    send_message(task_id, LocalSyncDisabledMessage{}, transaction);
}

void DefaultLocalSyncService::fail_stop(const TaskID& task_id, const SyncSessionInfo& info,
                                        const std::exception_ptr& failure,
                                        DataModelTransaction& transaction) {
    if (const auto session = current_session(); session && session->is_fully_stopped()) {
        try {
            terminate_leftover_sessions(info.project_id);
            const std::lock_guard lock(session_lock_);
            if (session_ == session) {
                session_.reset();
                session_environment_.reset();
            }
        } catch (const std::exception&) {
            log_exception(
                std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                "LOCAL_SYNC: Failed to clean up mutagen session for task {task_id} after session stop",
                fmt::arg("task_id", task_id.str()));
        }
    }
    if (!current_session()) send_message(task_id, LocalSyncDisabledMessage{}, transaction);
    log_exception(failure, ExceptionPriority::LOW_PRIORITY,
                  "LOCAL_SYNC: Failed to disable sync for task {task_id}",
                  fmt::arg("task_id", task_id.str()));
    if (exception_cast<SyncCleanupError>(failure) != nullptr) {
        send_error(task_id, failure, transaction);
        std::rethrow_exception(failure);
    }
    std::string step;
    std::string text;
    if (const auto* git = exception_cast<GitRepoError>(failure)) {
        step = git_cleanup_step(git->operation());
        text = git->what();
    } else {
        const auto* mutagen = exception_cast<MutagenSyncError>(failure);
        step = std::string(kCleanupStepMutagenTermination);
        text = mutagen != nullptr ? mutagen->what() : "";
    }
    const SyncCleanupError wrapper(
        fmt::format("Failed to clean up sync for task {}: {}", task_id.str(), text), task_id, step, failure);
    send_error(task_id, std::make_exception_ptr(wrapper), transaction);
    throw wrapper;
}

void DefaultLocalSyncService::cleanup_current_sync(DataModelTransaction& transaction) {
    cleanup_current_sync(transaction, false);
}

void DefaultLocalSyncService::cleanup_current_sync(DataModelTransaction& transaction,
                                                   bool is_transition_lock_held) {
    const std::optional<SyncSessionInfo> info = current_info();
    if (!info) return;
    const TaskID task_id = info->task_id;
    log::info("Cleaning up current sync for task {}", task_id.str());
    try {
        if (is_transition_lock_held) {
            log_runtime("LOCAL_SYNC.unsync_from_task", [&] { stop_sync(task_id, transaction, {}); });
        } else {
            unsync_from_task(task_id, transaction);
        }
        ensure_session_is_stopped();
    } catch (const LocalSyncError&) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "LOCAL_SYNC: cleanup failed for task {tid}", fmt::arg("tid", task_id.str()));
    }
}

void DefaultLocalSyncService::send_message(const TaskID& task_id, const LocalSyncSentMessage& message,
                                           DataModelTransaction& transaction) {
    task_service_->create_message(as_any_message(message), task_id, transaction);
    emit_local_sync_posthog_event_if_tracked(task_id, message);
}

void DefaultLocalSyncService::send_error(const TaskID& task_id, const std::exception_ptr& error,
                                         DataModelTransaction& transaction) {
    UnexpectedErrorRunnerMessage message;
    message.error = SerializedException::build_with_caller_stack(error);
    task_service_->create_message(message, task_id, transaction);
}

void DefaultLocalSyncService::terminate_leftover_sessions(const ProjectID& project_id) {
    const std::vector<std::string> existing_sessions = get_all_drovanel_mutagen_sessions_for_projects(
        [&] { return std::vector<ProjectID>{project_id}; }, concurrency_group());
    if (existing_sessions.empty()) return;
    log_exception(
        AssertionError("Left-over sync sessions"),
        "LOCAL_SYNC_STATE_MISMATCH in project {project_id}: existing_sessions={existing_sessions} but "
        "should be empty when starting a new sync. Cleaning up existing sessions.",
        fmt::arg("project_id", project_id.str()),
        fmt::arg("existing_sessions", quoted_list(existing_sessions)));
    for (const std::string& name : existing_sessions) terminate_mutagen_session(concurrency_group(), name);
}

void DefaultLocalSyncService::clean_up_dangling_sessions() {
    const auto project_ids = [&] {
        return data_model_service_->run_transaction(
            RequestID(), false, [](DataModelTransaction& transaction) {
                std::vector<ProjectID> ids;
                for (const Project& project : transaction.get_projects()) ids.push_back(project.object_id);
                return ids;
            });
    };
    for (const std::string& name :
         get_all_drovanel_mutagen_sessions_for_projects(project_ids, concurrency_group())) {
        log::info("Cleaning up dangling mutagen session {}", name);
        terminate_mutagen_session(concurrency_group(), name);
    }
}

void DefaultLocalSyncService::start() {
    log::info("Starting local sync service");
    clean_up_dangling_sessions();
}

void DefaultLocalSyncService::stop() {
    // A transition under way is waited for (bounded): trying the lock would refuse the clean-up and
    // let an enable build its session after the service stopped.
    std::unique_lock lock(transition_lock_, std::try_to_lock);
    if (!lock.owns_lock()) {
        log::info("LOCAL_SYNC: waiting up to {}s for the sync state transition under way before stopping",
                  options_.stop_transition_wait.count());
        if (!lock.try_lock_for(options_.stop_transition_wait)) {
            log::log(
                log::kMediumPriority,
                "LOCAL_SYNC: a sync state transition still runs after {}s; stopping without waiting for it",
                options_.stop_transition_wait.count());
        }
    }
    data_model_service_->run_transaction(RequestID(), false, [&](DataModelTransaction& transaction) {
        cleanup_current_sync(transaction, lock.owns_lock());
    });
    ensure_session_is_stopped();
    clean_up_dangling_sessions();
    stop_mutagen_daemon(concurrency_group());
}

}  // namespace drovanel
