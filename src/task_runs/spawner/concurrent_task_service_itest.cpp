// The spawner over real storage: which queued tasks it starts and when, what it does after a restart,
// with over-running and failed runners, at shutdown, and how it logs its own errors.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/errors.hpp"
#include "core/models/enum.hpp"
#include "database/database_urls.hpp"
#include "database/sql/errors.hpp"
#include "interfaces/messages/runner_messages.hpp"
#include "interfaces/messages/user_messages.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "task_runs/spawner/concurrent_task_service.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace concurrent_task_service_itest {

using namespace std::chrono_literals;

const OrganizationReference kOrganization("org");
const UserReference kUser("user");

// Waits on the test's own condition, at most 30 s.
class Signal {
  public:
    template <class Predicate>
    bool wait_until(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, predicate);
    }
    template <class Change>
    void update(Change change) {
        {
            const std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
};

// A runner the test ends by hand, with the failure it chooses.
class FakeRunner final : public Runner {
  public:
    // A runner the test finished before the spawner started it stays ended.
    void start() override {
        const std::lock_guard lock(mutex_);
        is_alive_ = !is_finished_;
    }
    bool is_alive() const override {
        const std::lock_guard lock(mutex_);
        return is_alive_;
    }
    void stop() override { ++stop_calls; }
    void join(std::optional<Seconds> timeout) override {
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, timeout.value_or(Seconds{3600}), [&] { return !is_alive_; });
    }
    std::exception_ptr exception() const override {
        const std::lock_guard lock(mutex_);
        return failure_;
    }
    std::string get_name() const override { return "FakeRunner"; }

    void finish(std::exception_ptr failure = nullptr) {
        {
            const std::lock_guard lock(mutex_);
            failure_ = std::move(failure);
            is_finished_ = true;
            is_alive_ = false;
        }
        ended_.notify_all();
    }

    std::atomic<int> stop_calls{0};

  private:
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    bool is_alive_ = false;
    bool is_finished_ = false;
    std::exception_ptr failure_;
};

// The spawner with runners the test drives, recording the runners it made and every message it
// published.
class FakeRunnerTaskService final : public ConcurrentTaskService {
  public:
    using ConcurrentTaskService::ConcurrentTaskService;
    ~FakeRunnerTaskService() override { stop_spawner(); }

    std::shared_ptr<Runner> create_runner(const Task&, const TaskID& task_id,
                                          const DrovanelSettings&) override {
        auto runner = std::make_shared<FakeRunner>();
        signal.update([&] { created.emplace_back(task_id, runner); });
        return runner;
    }
    void publish_task_update(const Task& task, const AnyMessage& update) noexcept override {
        ConcurrentTaskService::publish_task_update(task, update);
        signal.update([&] {
            if (update.holds<TaskStatusRunnerMessage>()) {
                published[task.object_id].push_back(
                    std::string(enum_text(update.get_if<TaskStatusRunnerMessage>()->outcome)));
            } else if (update.holds<StopAgentUserMessage>()) {
                published[task.object_id].push_back("stop");
            }
        });
    }

    bool wait_for_runners(std::size_t count) {
        return signal.wait_until([&] { return created.size() >= count; });
    }
    std::shared_ptr<FakeRunner> runner(std::size_t index) {
        const std::lock_guard lock(signal.mutex);
        return created.at(index).second;
    }
    std::vector<TaskID> runner_task_ids() {
        const std::lock_guard lock(signal.mutex);
        std::vector<TaskID> ids;
        for (const auto& [task_id, runner] : created) ids.push_back(task_id);
        return ids;
    }
    std::vector<std::string> published_for(const TaskID& task_id) {
        const std::lock_guard lock(signal.mutex);
        return published[task_id];
    }

    Signal signal;
    std::vector<std::pair<TaskID, std::shared_ptr<FakeRunner>>> created;
    std::map<TaskID, std::vector<std::string>> published;
};

class SpawnerTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        data_model_ = std::make_shared<SQLDataModelService>(database::create_new_engine(url()),
                                                            std::make_shared<ConcurrencyGroup>("data_model"));
        settings_.LOG_PATH = logs_.path().string();
        project_ = a_project("project");
    }

    static Project a_project(const std::string& name) {
        Project project;
        project.organization_reference = kOrganization;
        project.name = name;
        return project;
    }

    template <class Service>
    std::shared_ptr<Service> make_service(ConcurrentTaskServiceOptions options,
                                          TaskDispatcher dispatcher = {}) {
        if (!dispatcher) {
            dispatcher = [](const Task&, const ServiceCollectionForTask&, const std::optional<Timestamp>&,
                            const DrovanelSettings&,
                            ConcurrencyGroup&) { return std::optional<TaskTransactionCallback>(); };
        }
        return std::make_shared<Service>(std::make_shared<ConcurrencyGroup>("task_service"), settings_,
                                         nullptr, data_model_, config_, nullptr, project_service_,
                                         artifacts_.path(), std::move(dispatcher), std::move(options));
    }

    // Stores the projects (all active unless listed inactive), runs `before`, then `body` with the
    // service started.
    void with_service(
        const std::shared_ptr<ConcurrentTaskService>& service, const std::vector<Project*>& active,
        const std::function<void()>& body, const std::vector<Project*>& inactive = {},
        const std::function<void()>& before = [] {}) {
        data_model_->run([&] {
            std::vector<Project> stored_active;
            data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                for (Project* project : active)
                    stored_active.push_back(*project = t.upsert_project(*project));
                for (Project* project : inactive) *project = t.upsert_project(*project);
            });
            {
                const std::lock_guard lock(project_service_->mutex);
                project_service_->active_projects = stored_active;
            }
            before();
            service->run(body);
        });
    }

    Task a_task(const Project& project, TaskInputTypes input = SendEmailTaskInputsV1{}) const {
        Task task;
        task.organization_reference = kOrganization;
        task.user_reference = kUser;
        task.project_id = project.object_id;
        task.input_data = std::move(input);
        return task;
    }

    Task store(Task task) {
        return data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return t.upsert_task(task); });
    }

    // Periodic tasks that just ran, so that the spawner creates none (and wakes itself for none).
    void store_current_periodic_tasks(const Project& project) {
        for (TaskInputTypes input :
             {TaskInputTypes(CleanupImagesInputsV1{}), TaskInputTypes(CacheReposInputsV1{})}) {
            Task task = a_task(project, input);
            task.outcome = TaskState::SUCCEEDED;
            store(task);
        }
    }

    std::optional<Task> stored(const TaskID& task_id) {
        return data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return t.get_task(task_id); });
    }

    test::TempDir logs_;
    test::TempDir artifacts_;
    DrovanelSettings settings_;
    std::shared_ptr<SQLDataModelService> data_model_;
    std::shared_ptr<test::FakeConfigService> config_ = std::make_shared<test::FakeConfigService>();
    std::shared_ptr<test::FakeProjectService> project_service_ = std::make_shared<test::FakeProjectService>();
    Project project_;
};

// The idle wait is a minute: a task that starts within the test's patience was started by the
// wake-up of its creation or restoration.
// The runner's log line shows the settings without their secrets.
TEST_P(SpawnerTest, CreatedAndRestoredTasksStartOnTheirWakeUp) {
    settings_.DATABASE_URL = "postgresql://drovanel:db-pass-9@127.0.0.1:5432/drovanel";
    settings_.GITLAB_DEFAULT_TOKEN = Secret("glpat-token-9");
    test::LogCapture capture;
    Signal signal;
    std::vector<TaskID> dispatched;
    auto service = make_service<LocalThreadTaskService>(
        {.idle_wait = 60s}, [&](const Task& task, const ServiceCollectionForTask&,
                                const std::optional<Timestamp>&, const DrovanelSettings&, ConcurrencyGroup&) {
            signal.update([&] { dispatched.push_back(task.object_id); });
            return std::optional<TaskTransactionCallback>();
        });
    Task failed = a_task(project_);
    with_service(
        service, {&project_},
        [&] {
            const Task created = data_model_->run_task_transaction(
                [&](TaskAndDataModelTransaction& t) { return service->create_task(a_task(project_), t); });
            EXPECT_TRUE(signal.wait_until([&] {
                return std::find(dispatched.begin(), dispatched.end(), created.object_id) != dispatched.end();
            }));
            data_model_->run_task_transaction(
                [&](TaskAndDataModelTransaction& t) { service->restore_task(failed.object_id, t); });
            EXPECT_TRUE(signal.wait_until([&] {
                return std::find(dispatched.begin(), dispatched.end(), failed.object_id) != dispatched.end();
            }));
            int runner_lines = 0;
            for (const std::string& message : capture.messages()) {
                if (!message.starts_with("Creating runner:")) continue;
                ++runner_lines;
                EXPECT_EQ(message.find("db-pass-9"), std::string::npos) << message;
                EXPECT_EQ(message.find("glpat-token-9"), std::string::npos) << message;
                EXPECT_NE(message.find("127.0.0.1:5432"), std::string::npos) << message;
            }
            EXPECT_EQ(runner_lines, 2);
        },
        {},
        [&] {
            store_current_periodic_tasks(project_);
            // As an earlier process left it.
            failed.outcome = TaskState::FAILED;
            failed = store(failed);
        });
}

TEST_P(SpawnerTest, OneCycleStartsTheOldestHundredQueuedTasksAndTheNextOneTheRest) {
    auto service = make_service<FakeRunnerTaskService>({.idle_wait = 60s});
    std::vector<TaskID> queued;
    with_service(
        service, {&project_},
        [&] {
            service->on_restore_task(Task{});
            ASSERT_TRUE(service->wait_for_runners(100));
            std::vector<TaskID> started = service->runner_task_ids();
            std::sort(started.begin(), started.end());
            std::vector<TaskID> oldest(queued.begin(), queued.begin() + 100);
            std::sort(oldest.begin(), oldest.end());
            EXPECT_EQ(started, oldest);
            for (std::size_t i = 0; i < queued.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(stored(queued[i])->outcome, i < 100 ? TaskState::RUNNING : TaskState::QUEUED);
            }
            service->on_restore_task(Task{});
            ASSERT_TRUE(service->wait_for_runners(150));
            for (const TaskID& task_id : queued) EXPECT_EQ(stored(task_id)->outcome, TaskState::RUNNING);
            for (std::size_t i = 0; i < 150; ++i) service->runner(i)->finish();
        },
        {},
        [&] {
            store_current_periodic_tasks(project_);
            const Timestamp start = get_current_time() - 1h;
            for (int i = 0; i < 150; ++i) {
                Task task = a_task(project_);
                task.created_at = start + std::chrono::milliseconds(i);
                queued.push_back(store(task).object_id);
            }
        });
}

// Tasks a previous process left RUNNING go back to the queue and start again, in the first cycle
// that sees their project active. A deleting or archiving one is not started: the stop it was sent
// is stored nowhere a runner would find it, so it ends at once. Inactive projects wait.
TEST_P(SpawnerTest, AfterARestartRunningTasksAreQueuedAgainAndDeletingOnesEndWithoutARunner) {
    auto service = make_service<FakeRunnerTaskService>({.idle_wait = 10ms});
    Project inactive = a_project("inactive");
    Task running = a_task(project_);
    Task deleting = a_task(project_);
    Task archiving = a_task(project_);
    Task elsewhere = a_task(inactive);
    with_service(
        service, {&project_},
        [&] {
            ASSERT_TRUE(service->wait_for_runners(1));
            ASSERT_TRUE(service->signal.wait_until([&] {
                return service->published[archiving.object_id].size() == 2 &&
                       service->published[deleting.object_id].size() == 3;
            }));
            EXPECT_EQ(service->runner_task_ids(), std::vector<TaskID>{running.object_id});
            EXPECT_EQ(service->published_for(running.object_id),
                      (std::vector<std::string>{"QUEUED", "RUNNING"}));
            EXPECT_EQ(service->published_for(deleting.object_id),
                      (std::vector<std::string>{"stop", "QUEUED", "DELETED"}));
            EXPECT_EQ(service->published_for(archiving.object_id),
                      (std::vector<std::string>{"QUEUED", "ARCHIVED"}));
            const std::optional<Task> deleted = stored(deleting.object_id);
            EXPECT_TRUE(!deleted || (deleted->is_deleted && !deleted->is_deleting));
            EXPECT_TRUE(stored(archiving.object_id)->is_archived);
            EXPECT_EQ(stored(archiving.object_id)->outcome, TaskState::ARCHIVED);
            EXPECT_TRUE(service->published_for(elsewhere.object_id).empty());
            EXPECT_EQ(stored(elsewhere.object_id)->outcome, TaskState::RUNNING);
            service->runner(0)->finish();
        },
        {&inactive},
        [&] {
            store_current_periodic_tasks(project_);
            for (Task* task : {&running, &deleting, &archiving, &elsewhere}) {
                task->outcome = TaskState::RUNNING;
                task->project_id = task == &elsewhere ? inactive.object_id : project_.object_id;
            }
            deleting.is_deleting = true;
            archiving.is_archiving = true;
            running = store(running);
            deleting = store(deleting);
            archiving = store(archiving);
            elsewhere = store(elsewhere);
        });
}

// Queued tasks deleted or archived one transaction each while the spawner starts them: the user's
// decision stands for every one. A task the spawner took first is marked and its runner is sent a
// stop; one taken by the delete or archive first ends at once and never gets a runner. (Reads
// before a write ran outside the write's transaction: tasks came back RUNNING, unmarked, with a
// runner no stop would reach, or were deleted in storage under a runner that never heard of it.)
class SpawnerRaceTest : public SpawnerTest {};

TEST_P(SpawnerRaceTest, DeletesAndArchivesRacingTheSpawnerAreNeverLost) {
    constexpr int kRounds = 5;
    constexpr int kTasksPerRound = 100;
    struct Case {
        std::string name;
        bool is_delete;
    };
    for (const Case& c : std::vector<Case>{{"deletes", true}, {"archives", false}}) {
        SCOPED_TRACE(c.name);
        // A data model service runs once.
        data_model_ = std::make_shared<SQLDataModelService>(database::create_new_engine(url()),
                                                            std::make_shared<ConcurrencyGroup>("data_model"));
        auto service = make_service<FakeRunnerTaskService>({.idle_wait = 1ms});
        std::vector<TaskID> decided;
        with_service(
            service, {&project_},
            [&] {
                for (int round = 0; round < kRounds; ++round) {
                    const std::vector<TaskID> ids =
                        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                            std::vector<TaskID> created;
                            for (int i = 0; i < kTasksPerRound; ++i)
                                created.push_back(service->create_task(a_task(project_), t).object_id);
                            return created;
                        });
                    for (const TaskID& id : ids) {
                        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                            if (c.is_delete) {
                                service->delete_task(id, t);
                            } else {
                                service->set_archived(id, true, t);
                            }
                        });
                    }
                    decided.insert(decided.end(), ids.begin(), ids.end());
                }
                const std::vector<TaskID> started = service->runner_task_ids();
                const std::set<TaskID> with_runner(started.begin(), started.end());
                std::map<TaskID, Task> latest;
                data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                    for (const Task& task : t.get_all_tasks()) latest.insert_or_assign(task.object_id, task);
                });
                int lost = 0;
                for (const TaskID& id : decided) {
                    const Task& task = latest.at(id);
                    const bool is_marked = c.is_delete ? task.is_deleting : task.is_archiving;
                    const bool is_ended = c.is_delete ? task.is_deleted : task.is_archived;
                    const std::vector<std::string> published = service->published_for(id);
                    const bool was_stopped =
                        std::find(published.begin(), published.end(), "stop") != published.end();
                    const bool is_sound =
                        with_runner.contains(id)
                            ? is_marked && !is_ended && task.outcome == TaskState::RUNNING && was_stopped
                            : is_ended && !is_marked && !was_stopped;
                    if (!is_sound && ++lost <= 5) {
                        ADD_FAILURE() << id << (with_runner.contains(id) ? " has a runner" : " has none")
                                      << ": outcome " << enum_text(task.outcome) << ", marked " << is_marked
                                      << ", ended " << is_ended << ", stop sent " << was_stopped;
                    }
                }
                EXPECT_EQ(lost, 0) << "of " << decided.size();
                for (std::size_t i = 0; i < started.size(); ++i) service->runner(i)->finish();
            },
            {}, [&] { store_current_periodic_tasks(project_); });
    }
}

// A task back in the queue while its previous run is still ending is not started beside it: it
// waits, QUEUED, until that runner has ended and is cleared.
TEST_P(SpawnerTest, ATaskQueuedAgainWaitsForItsPreviousRunnerToEnd) {
    auto service = make_service<FakeRunnerTaskService>({.idle_wait = 60s});
    Task task = a_task(project_);
    with_service(
        service, {&project_},
        [&] {
            service->on_restore_task(task);
            ASSERT_TRUE(service->wait_for_runners(1));
            EXPECT_EQ(stored(task.object_id)->outcome, TaskState::RUNNING);
            // Restored while the old run ends; a second task shows when the cycle has run.
            store(with(task, &Task::outcome, TaskState::QUEUED));
            const Task other = data_model_->run_task_transaction(
                [&](TaskAndDataModelTransaction& t) { return service->create_task(a_task(project_), t); });
            ASSERT_TRUE(service->wait_for_runners(2));
            EXPECT_EQ(service->runner_task_ids()[1], other.object_id);
            EXPECT_EQ(stored(task.object_id)->outcome, TaskState::QUEUED);

            service->runner(0)->finish();
            service->on_restore_task(task);
            ASSERT_TRUE(service->wait_for_runners(3));
            EXPECT_EQ(service->runner_task_ids()[2], task.object_id);
            EXPECT_EQ(stored(task.object_id)->outcome, TaskState::RUNNING);
            for (std::size_t i = 1; i < 3; ++i) service->runner(i)->finish();
        },
        {},
        [&] {
            store_current_periodic_tasks(project_);
            task = store(task);
        });
}

// Each handler ends only when it is asked to stop: the joins end well within the budget only when
// every stop request came before them.
TEST_P(SpawnerTest, AtShutdownEveryRunningTaskIsAskedToStopBeforeItsRunnerIsJoined) {
    Signal signal;
    std::set<TaskID> started;
    std::set<TaskID> stopped;
    std::shared_ptr<LocalThreadTaskService> service;
    service = make_service<LocalThreadTaskService>(
        {.idle_wait = 60s, .shutdown_timeout = 20s},
        [&](const Task& task, const ServiceCollectionForTask&, const std::optional<Timestamp>&,
            const DrovanelSettings&, ConcurrencyGroup&) {
            auto subscription = service->subscribe_to_user_and_drovanel_system_messages(task.object_id);
            signal.update([&] { started.insert(task.object_id); });
            while (auto message = subscription.queue().get(30s)) {
                if (message->holds<StopAgentUserMessage>()) {
                    signal.update([&] { stopped.insert(task.object_id); });
                    break;
                }
            }
            return std::optional<TaskTransactionCallback>();
        });
    std::set<TaskID> created;
    test::LogCapture capture;
    with_service(
        service, {&project_},
        [&] {
            for (int i = 0; i < 2; ++i) {
                created.insert(data_model_
                                   ->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                                       return service->create_task(a_task(project_), t);
                                   })
                                   .object_id);
            }
            ASSERT_TRUE(signal.wait_until([&] { return started.size() == 2; }));
        },
        {}, [&] { store_current_periodic_tasks(project_); });
    EXPECT_EQ(stopped, created);
    std::size_t joined = 0;
    for (const std::string& message : capture.messages()) {
        EXPECT_EQ(message.find("did not end within the shutdown budget"), std::string::npos) << message;
        if (message.starts_with("Joined runner TaskRunner-SendEmailTask-")) ++joined;
    }
    EXPECT_EQ(joined, 2u);
    for (const TaskID& task_id : created) EXPECT_EQ(stored(task_id)->outcome, TaskState::SUCCEEDED);
}

// A task past its deadline is asked once to stop (its runner's group shuts down, which its handler
// sees) and is not waited for: other projects' tasks start, and stopping the service returns
// while it still runs.
TEST_P(SpawnerTest, AnOverRunningTaskIsAskedToStopOnceAndHoldsNothingUp) {
    Signal signal;
    std::vector<TaskID> dispatched;
    bool has_seen_stop = false;
    bool is_released = false;
    auto service = make_service<LocalThreadTaskService>(
        {.idle_wait = 60s, .shutdown_timeout = 1s},
        [&](const Task& task, const ServiceCollectionForTask&, const std::optional<Timestamp>&,
            const DrovanelSettings&, ConcurrencyGroup& group) {
            signal.update([&] { dispatched.push_back(task.object_id); });
            if (!std::holds_alternative<CleanupImagesInputsV1>(task.input_data))
                return std::optional<TaskTransactionCallback>();
            group.shutdown_event()->wait(Seconds{30});
            signal.update([&] { has_seen_stop = group.is_shutting_down(); });
            // Hung past its stop, until the test lets it go.
            signal.wait_until([&] { return is_released; });
            return std::optional<TaskTransactionCallback>();
        });
    Project other = a_project("other");
    test::LogCapture capture;
    const auto create = [&](const Task& task) {
        return data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return service->create_task(task, t); });
    };
    const auto warnings = [&] {
        const auto messages = capture.messages();
        return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.find("is running for too long, shutting it down") != std::string::npos;
        });
    };
    with_service(
        service, {&project_, &other},
        [&] {
            Task hung = a_task(project_, CleanupImagesInputsV1{});
            hung.max_seconds = 0.001;
            hung = create(hung);
            ASSERT_TRUE(signal.wait_until([&] { return dispatched.size() == 1; }));
            std::this_thread::sleep_until(std::chrono::system_clock::now() + 10ms);  // past its 1 ms deadline

            const Task first = create(a_task(other));
            ASSERT_TRUE(signal.wait_until([&] { return dispatched.size() == 2 && has_seen_stop; }));
            EXPECT_EQ(dispatched[1], first.object_id);
            const Task second = create(a_task(other));
            ASSERT_TRUE(signal.wait_until([&] { return dispatched.size() == 3; }));
            EXPECT_EQ(dispatched[2], second.object_id);
            EXPECT_EQ(warnings(), 1);

            service->stop();
            EXPECT_EQ(stored(hung.object_id)->outcome, TaskState::RUNNING);
            EXPECT_TRUE(capture.wait_for_message("did not end within the shutdown budget", 1000ms));
            signal.update([&] { is_released = true; });
        },
        {},
        [&] {
            store_current_periodic_tasks(project_);
            store_current_periodic_tasks(other);
        });
    EXPECT_EQ(warnings(), 1);
}

// Each kind of error is logged at most once per back-off period, by the monotonic clock.
TEST_P(SpawnerTest, EachKindOfSpawnerErrorIsLoggedAtMostOncePerBackOff) {
    std::atomic<std::chrono::steady_clock::duration> offset{};
    const auto start = std::chrono::steady_clock::now();
    auto service = make_service<FakeRunnerTaskService>(
        {.idle_wait = 1ms, .monotonic_now = [&] { return start + offset.load(); }});
    std::atomic<bool> is_value_error{true};
    Signal signal;
    int calls = 0;
    project_service_->on_get_active_projects = [&] {
        signal.update([&] { ++calls; });
        if (is_value_error) throw ValueError("projects unreadable");
        throw TypeError("projects of another kind");
    };
    test::LogCapture capture;
    const auto logged = [&] {
        const auto messages = capture.messages();
        return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
            return m.starts_with("Error in task spawning thread");
        });
    };
    // Lets several failing cycles pass.
    const auto cycles = [&](int count) {
        int target = 0;
        signal.update([&] { target = calls + count; });
        ASSERT_TRUE(signal.wait_until([&] { return calls >= target; }));
    };
    with_service(service, {&project_}, [&] {
        struct Step {
            const char* name;
            std::chrono::milliseconds advance;
            bool is_value_error;
            std::ptrdiff_t logged;
        };
        const Step steps[] = {
            {"first of its kind", 0ms, true, 1},
            {"within the back-off", 499ms, true, 1},
            {"at the back-off", 1ms, true, 2},
            {"another kind at once", 0ms, false, 3},
            {"the first kind again, within its back-off", 100ms, true, 3},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            offset = offset.load() + step.advance;
            is_value_error = step.is_value_error;
            cycles(5);
            EXPECT_EQ(logged(), step.logged);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, SpawnerTest, test::kAllDatabaseBackends, test::database_backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, SpawnerRaceTest, test::kConcurrentDatabaseBackends,
                         test::database_backend_name);

// A runner that ended with a failure the database cannot recover from ends the process.
class SpawnerDeathTest : public ::testing::Test {};

TEST_F(SpawnerDeathTest, ARunnerEndedByAnIrrecoverableDatabaseErrorEndsTheProcessWithCodeThree) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const test::TempDir folder;
    const auto body = [&] {
        auto data_model = std::make_shared<SQLDataModelService>(
            database::create_new_engine("sqlite:///" + (folder.path() / "db.sqlite").string()),
            std::make_shared<ConcurrencyGroup>("data_model"));
        auto projects = std::make_shared<test::FakeProjectService>();
        DrovanelSettings settings;
        settings.LOG_PATH = (folder.path() / "logs").string();
        auto service = std::make_shared<FakeRunnerTaskService>(
            std::make_shared<ConcurrencyGroup>("task_service"), settings, nullptr, data_model,
            std::make_shared<test::FakeConfigService>(), nullptr, projects, folder.path() / "artifacts",
            TaskDispatcher(), ConcurrentTaskServiceOptions{.idle_wait = 10ms});
        data_model->run([&] {
            Project project;
            project.organization_reference = kOrganization;
            project.name = "project";
            Task task;
            data_model->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                project = t.upsert_project(project);
                task.organization_reference = kOrganization;
                task.user_reference = kUser;
                task.project_id = project.object_id;
                task.input_data = SendEmailTaskInputsV1{};
                t.upsert_task(task);
            });
            projects->active_projects = {project};
            service->run([&] {
                if (!service->wait_for_runners(1)) return;
                service->runner(0)->finish(std::make_exception_ptr(
                    sql::DatabaseError(sql::ErrorKind::OTHER, "disk I/O error", "10")));
                // The spawner ends the process before this wait does.
                Event().wait(Seconds{30});
            });
        });
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(3), "");
}

}  // namespace concurrent_task_service_itest
}  // namespace drovanel
