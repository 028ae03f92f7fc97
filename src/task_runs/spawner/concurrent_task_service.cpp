#include "task_runs/spawner/concurrent_task_service.hpp"

#include <algorithm>
#include <utility>

#include "core/errors/errors.hpp"
#include "core/log/log.hpp"
#include "core/log/log_exception.hpp"
#include "core/models/json.hpp"
#include "core/secrets/url_credentials.hpp"
#include "core/threads/observable_thread.hpp"
#include "database/sql/errors.hpp"
#include "interfaces/messages/runner_messages.hpp"
#include "interfaces/messages/user_messages.hpp"
#include "services/project/project_service.hpp"
#include "task_runs/dispatch/periodic_tasks.hpp"
#include "task_runs/spawner/runner_name.hpp"

namespace drovanel {
namespace concurrent_task_service_detail {

using SteadyClock = std::chrono::steady_clock;

TaskStatusRunnerMessage status_message(TaskState outcome) {
    TaskStatusRunnerMessage message;
    message.outcome = outcome;
    return message;
}

// The settings as a log line may show them: secrets masked, credentials in URLs (the database's
// password) redacted.
std::string redacted_settings(const DrovanelSettings& settings) {
    return redact_url_credentials(model_dump_json(settings));
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace concurrent_task_service_detail

ConcurrentTaskService::ConcurrentTaskService(
    std::shared_ptr<ConcurrencyGroup> concurrency_group, DrovanelSettings settings,
    std::shared_ptr<EnvironmentService> environment_service,
    std::shared_ptr<TaskDataModelService> data_model_service, std::shared_ptr<ConfigService> config_service,
    std::shared_ptr<GitRepoService> git_repo_service, std::shared_ptr<ProjectService> project_service,
    std::filesystem::path task_sync_dir, TaskDispatcher dispatcher, ConcurrentTaskServiceOptions options)
    : BaseTaskService(std::move(concurrency_group), std::move(settings), std::move(environment_service),
                      std::move(data_model_service), std::move(config_service), std::move(git_repo_service),
                      std::move(project_service), std::move(task_sync_dir), std::move(dispatcher),
                      options.base),
      options_(std::move(options)) {}

ConcurrentTaskService::~ConcurrentTaskService() {
    stop_spawner();
}

void ConcurrentTaskService::start() {
    BaseTaskService::start();
    if (!is_spawner_suppressed) ensure_spawner_running();
    is_started_ = true;
}

std::shared_ptr<ObservableThread> ConcurrentTaskService::request_spawner_stop() {
    std::shared_ptr<ObservableThread> spawner;
    {
        const std::lock_guard lock(start_spawner_lock_);
        if (!spawner_) return nullptr;
        spawner = spawner_;
        stop_requested_at_ = concurrent_task_service_detail::SteadyClock::now();
        shutdown_flag_->set();
    }
    new_or_restored_task_condition_.notify_all();
    return spawner;
}

void ConcurrentTaskService::stop() {
    is_started_ = false;
    const std::shared_ptr<ObservableThread> spawner = request_spawner_stop();
    if (!spawner) return;
    spawner->join(options_.shutdown_timeout);
    if (spawner->is_alive())
        log::warning("Task spawning thread did not stop within {}s", options_.shutdown_timeout.count());
}

void ConcurrentTaskService::stop_spawner() noexcept {
    const std::shared_ptr<ObservableThread> spawner = request_spawner_stop();
    if (!spawner) return;
    try {
        spawner->join();
    } catch (...) {
        log_exception(std::current_exception(), ExceptionPriority::LOW_PRIORITY,
                      "Task spawning thread failed");
    }
}

void ConcurrentTaskService::on_new_task(const Task& task) {
    BaseTaskService::on_new_task(task);
    on_restore_task(task);
}

void ConcurrentTaskService::on_restore_task(const Task& /*task*/) {
    {
        const std::lock_guard lock(outstanding_work_mutex_);
        has_outstanding_work_ = true;
    }
    new_or_restored_task_condition_.notify_all();
}

void ConcurrentTaskService::ensure_spawner_running() {
    const std::lock_guard lock(start_spawner_lock_);
    if (spawner_ && spawner_->is_alive()) return;
    auto flag = std::make_shared<Event>();
    shutdown_flag_ = flag;
    spawner_ = concurrency_group().start_new_thread([this, flag] { spawn_run_tasks(flag); },
                                                    {.name = class_name() + "::_spawn_run_tasks"});
}

void ConcurrentTaskService::spawn_run_tasks(const std::shared_ptr<Event>& shutdown_flag) {
    log::info("Started task spawning thread");
    try {
        stop_deleting_tasks();
    } catch (...) {
        if (!handle_cycle_error(std::current_exception(), *shutdown_flag)) return;
    }
    std::set<ProjectID> seen_projects;
    while (!shutdown_flag->is_set()) {
        try {
            run_cycle(*shutdown_flag, seen_projects);
        } catch (...) {
            if (!handle_cycle_error(std::current_exception(), *shutdown_flag)) return;
        }
    }
    stop_and_join_runners_at_shutdown();
}

void ConcurrentTaskService::run_cycle(const Event& shutdown_flag, std::set<ProjectID>& seen_projects) {
    {
        std::unique_lock lock(outstanding_work_mutex_);
        if (!has_outstanding_work_) {
            new_or_restored_task_condition_.wait_for(
                lock, options_.idle_wait, [&] { return has_outstanding_work_ || shutdown_flag.is_set(); });
        }
        has_outstanding_work_ = false;
    }
    for (const Project& project : project_service()->get_active_projects()) {
        if (shutdown_flag.is_set()) return;
        if (seen_projects.insert(project.object_id).second) requeue_previously_running_tasks(project);
        update_project(project);
    }
}

bool ConcurrentTaskService::handle_cycle_error(const std::exception_ptr& failure,
                                               const Event& shutdown_flag) {
    if (sql::is_irrecoverable_exception(failure)) {
        log_detail::emit(log::kInfo, {__FILE__, __func__, __LINE__},
                         "Irrecoverable error in task spawning thread. Terminating immediately.", {},
                         describe_exception(failure));
        ObservableThread::exit_after_irrecoverable_failure(failure);
    }
    // A shut-down group fails every step with errors of its own kind; a failed ancestor with others.
    if (concurrency_group().is_shutting_down()) {
        log::info("Concurrency group was shut down, exiting task spawning thread.");
        return false;
    }
    if (shutdown_flag.is_set()) return true;  // the loop ends and the runners are stopped
    if (error_timestamps_.debounce(exception_type_name(failure), options_.monotonic_now())) {
        log_exception(failure, ExceptionPriority::MEDIUM_PRIORITY, "Error in task spawning thread");
    }
    return true;
}

void ConcurrentTaskService::stop_deleting_tasks() {
    data_model_service()->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        for (const Project& project : project_service()->get_active_projects()) {
            for (const Task& task : transaction.get_tasks_for_project(project.object_id, false)) {
                // Stop requests are not stored: each deleting task needs a fresh one after a restart.
                if (task.is_deleting) create_message(StopAgentUserMessage{}, task.object_id, transaction);
            }
        }
    });
}

void ConcurrentTaskService::requeue_previously_running_tasks(const Project& project) {
    using concurrent_task_service_detail::status_message;
    data_model_service()->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        for (Task task :
             transaction.get_tasks_for_project(project.object_id, false, {{TaskState::RUNNING}})) {
            if (runner_by_id_.contains(task.object_id)) continue;  // ours, still running
            task.outcome = TaskState::QUEUED;
            transaction.upsert_task(task);
            create_message(status_message(TaskState::QUEUED), task.object_id, transaction);
        }
    });
}

void ConcurrentTaskService::update_project(const Project& project) {
    stop_expired_runners();
    clear_stopped_runners();
    create_periodic_tasks(project);
    register_runners(prepare_queued_tasks(project));
}

void ConcurrentTaskService::stop_expired_runners() {
    const Timestamp now = options_.now();
    for (const auto& [task_id, deadline] : completion_deadlines()) {
        const auto found = runner_by_id_.find(task_id);
        if (found == runner_by_id_.end() || !found->second->is_alive() || now <= deadline) continue;
        // Asked once; the runner is cleared by the first cycle after its thread has ended. Waiting
        // for it here would hold every project's tasks and the shutdown behind one hung task.
        if (!expired_runner_ids_.insert(task_id).second) continue;
        log::warning("Task {} is running for too long, shutting it down", task_id);
        found->second->stop();
    }
}

void ConcurrentTaskService::clear_stopped_runners() {
    for (auto it = runner_by_id_.begin(); it != runner_by_id_.end();) {
        const auto& [task_id, runner] = *it;
        if (runner->is_alive()) {
            ++it;
            continue;
        }
        log::info("Runner with id {} is no longer alive", task_id);
        const std::exception_ptr failure = runner->exception();
        remove_completion_deadline(task_id);
        expired_runner_ids_.erase(task_id);
        it = runner_by_id_.erase(it);
        if (sql::is_irrecoverable_exception(failure)) std::rethrow_exception(failure);
    }
}

void ConcurrentTaskService::create_periodic_tasks(const Project& project) {
    data_model_service()->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        for (const Task& task : get_periodic_tasks(project, transaction, options_.now()))
            create_task(task, transaction);
    });
}

std::vector<Task> ConcurrentTaskService::prepare_queued_tasks(const Project& project) {
    using concurrent_task_service_detail::status_message;
    constexpr int max_prepared = 100;
    return data_model_service()->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        // A delete or archive must not come between the read of the queued tasks and their start.
        transaction.lock_for_writing();
        std::vector<Task> prepared;
        for (Task task : transaction.get_tasks_for_project(project.object_id, false, {{TaskState::QUEUED}},
                                                           max_prepared)) {
            // Back in the queue while its previous run ends (restored, unarchived): it starts once
            // that runner is cleared, so that it never stands RUNNING without one.
            if (runner_by_id_.contains(task.object_id)) continue;
            // Left queued by a restart while it was being deleted or archived: the stop it was sent
            // is not stored, so a runner would never see it.
            if (task.is_deleting || task.is_archiving) {
                complete_at_once(transaction, task,
                                 task.is_deleting ? TaskState::DELETED : TaskState::ARCHIVED);
                continue;
            }
            task.outcome = TaskState::RUNNING;
            prepared.push_back(transaction.upsert_task(task));
            create_message(status_message(TaskState::RUNNING), task.object_id, transaction);
            maybe_refresh_configuration(prepared.back(), transaction);
        }
        return prepared;
    });
}

void ConcurrentTaskService::register_runners(const std::vector<Task>& tasks) {
    for (const Task& task : tasks) {
        if (runner_by_id_.contains(task.object_id)) continue;
        log::info("Creating runner:{}", concurrent_task_service_detail::redacted_settings(settings()));
        std::shared_ptr<Runner> runner = create_runner(task, task.object_id, settings());
        runner_by_id_.emplace(task.object_id, runner);
        runner->start();
        log::info("Starting new runner with id {}", task.object_id);
    }
}

void ConcurrentTaskService::stop_and_join_runners_at_shutdown() {
    using concurrent_task_service_detail::seconds_since;
    using concurrent_task_service_detail::SteadyClock;
    data_model_service()->run_task_transaction([&](TaskAndDataModelTransaction& transaction) {
        for (const auto& [task_id, runner] : runner_by_id_) {
            const std::optional<Task> task = transaction.get_task(task_id);
            if (task && task->outcome == TaskState::RUNNING)
                create_message(StopAgentUserMessage{}, task_id, transaction);
        }
    });
    // Within the budget of `stop`, leaving it a little to see the spawner end; a runner still
    // running then is left to the group's exit.
    const auto deadline = stop_requested_at_.load() +
                          std::chrono::duration_cast<SteadyClock::duration>(options_.shutdown_timeout * 0.9);
    for (const auto& [task_id, runner] : runner_by_id_) {
        const std::string name = runner->get_name();
        log::info("Attempting to join runner {} with id {}", name, task_id);
        const auto started = SteadyClock::now();
        runner->join(std::max(Seconds{0}, std::chrono::duration_cast<Seconds>(deadline - started)));
        if (runner->is_alive()) {
            log::warning("Runner {} with id {} did not end within the shutdown budget; left to its group",
                         name, task_id);
        } else {
            log::info("Joined runner {} in {}s", name, seconds_since(started));
        }
    }
}

std::shared_ptr<Runner> LocalThreadTaskService::create_runner(const Task& task, const TaskID& /*task_id*/,
                                                              const DrovanelSettings& settings) {
    auto self = std::static_pointer_cast<LocalThreadTaskService>(shared_from_this());
    return std::make_shared<ThreadRunner>(
        concurrency_group(), get_runner_name(task), "_run_task",
        [self, task, services = get_services_for_task(), settings](ConcurrencyGroup& runner_group) {
            self->run_task(task, services, settings, runner_group);
        });
}

}  // namespace drovanel
