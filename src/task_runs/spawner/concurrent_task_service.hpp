#pragma once

// The task service that runs stored tasks: one spawner thread looks at every active project in
// turn, moves its queued tasks to RUNNING and starts one runner per task. It also asks over-running
// tasks to stop, clears ended runners, creates the due periodic tasks, puts the tasks a previous
// process left running back in the queue, and at shutdown asks every running task to stop and joins
// the runners within its budget.
//
// The runner map, the seen projects and the warned ids belong to the spawner thread alone; the
// wake-up flag is guarded by `outstanding_work_mutex_`; the completion deadlines are the base's,
// shared with the runners.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/threads/events.hpp"
#include "core/threads/observable_thread.hpp"
#include "services/task_service/base_task_service.hpp"
#include "task_runs/spawner/debounce_cache.hpp"
#include "task_runs/spawner/runner.hpp"

namespace drovanel {

// How long stopping the service waits for the spawner.
inline constexpr Seconds SHUTDOWN_TIMEOUT_SECONDS{30.0};
// The spawner logs the same kind of error at most once per this many seconds.
inline constexpr Seconds ERROR_BACKOFF_SECONDS{0.5};

struct ConcurrentTaskServiceOptions {
    BaseTaskServiceOptions base;
    // How long a cycle waits for new work when none was announced.
    Seconds idle_wait{1.0};
    // How long `stop` waits for the spawner, which joins the runners within the same budget.
    Seconds shutdown_timeout = SHUTDOWN_TIMEOUT_SECONDS;
    // The clocks of the error back-off and of the deadlines and periodic tasks.
    std::function<std::chrono::steady_clock::time_point()> monotonic_now = std::chrono::steady_clock::now;
    std::function<Timestamp()> now = [] { return get_current_time(); };
};

class ConcurrentTaskService : public BaseTaskService {
  public:
    ConcurrentTaskService(std::shared_ptr<ConcurrencyGroup> concurrency_group, DrovanelSettings settings,
                          std::shared_ptr<EnvironmentService> environment_service,
                          std::shared_ptr<TaskDataModelService> data_model_service,
                          std::shared_ptr<ConfigService> config_service,
                          std::shared_ptr<GitRepoService> git_repo_service,
                          std::shared_ptr<ProjectService> project_service,
                          std::filesystem::path task_sync_dir, TaskDispatcher dispatcher,
                          ConcurrentTaskServiceOptions options = {});
    ~ConcurrentTaskService() override;

    // When true, `start` leaves the spawner off.
    bool is_spawner_suppressed = false;

    // The base's start, then the spawner unless suppressed.
    void start() override;
    // Sets the shutdown flag and waits for the spawner at most the shutdown budget.
    void stop() override;

    void on_new_task(const Task& task) override;
    void on_restore_task(const Task& task) override;

    // The registered runners; read them only while the spawner is not running.
    const std::map<TaskID, std::shared_ptr<Runner>>& runners() const { return runner_by_id_; }

    virtual std::shared_ptr<Runner> create_runner(const Task& task, const TaskID& task_id,
                                                  const DrovanelSettings& settings) = 0;

  protected:
    // Sets the shutdown flag and waits for the spawner without limit. A subclass's destructor calls
    // it first: the spawner calls `create_runner`.
    void stop_spawner() noexcept;

  private:
    // Sets the shutdown flag and wakes the spawner; the spawner, or null when none was started.
    std::shared_ptr<ObservableThread> request_spawner_stop();
    void ensure_spawner_running();
    void spawn_run_tasks(const std::shared_ptr<Event>& shutdown_flag);
    void run_cycle(const Event& shutdown_flag, std::set<ProjectID>& seen_projects);
    // Whether the spawner goes on after a failed step.
    bool handle_cycle_error(const std::exception_ptr& failure, const Event& shutdown_flag);
    void stop_deleting_tasks();
    void requeue_previously_running_tasks(const Project& project);
    void update_project(const Project& project);
    void stop_expired_runners();
    void clear_stopped_runners();
    void create_periodic_tasks(const Project& project);
    std::vector<Task> prepare_queued_tasks(const Project& project);
    void register_runners(const std::vector<Task>& tasks);
    void stop_and_join_runners_at_shutdown();

    ConcurrentTaskServiceOptions options_;

    std::mutex start_spawner_lock_;
    std::shared_ptr<ObservableThread> spawner_;
    std::shared_ptr<Event> shutdown_flag_;
    std::atomic<bool> is_started_{false};
    // When `stop` was asked: the spawner joins the runners within the budget counted from here.
    std::atomic<std::chrono::steady_clock::time_point> stop_requested_at_{};

    std::mutex outstanding_work_mutex_;
    std::condition_variable new_or_restored_task_condition_;
    bool has_outstanding_work_ = false;

    // The spawner's own.
    DebounceCache<std::string> error_timestamps_{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(ERROR_BACKOFF_SECONDS)};
    std::map<TaskID, std::shared_ptr<Runner>> runner_by_id_;
    // Runners asked to stop for over-running: warned about once.
    std::set<TaskID> expired_runner_ids_;
};

// The production service: each runner is a named thread running the task through `run_task` of the
// base, in a group of its own below the service's.
class LocalThreadTaskService final : public ConcurrentTaskService {
  public:
    using ConcurrentTaskService::ConcurrentTaskService;
    ~LocalThreadTaskService() override { stop_spawner(); }

    std::shared_ptr<Runner> create_runner(const Task& task, const TaskID& task_id,
                                          const DrovanelSettings& settings) override;
};

}  // namespace drovanel
