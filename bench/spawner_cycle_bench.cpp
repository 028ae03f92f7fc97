// One spawner cycle over 20 active projects that have nothing to do (their periodic tasks current, no
// queued task), beside one empty task transaction per project on the same SQLite file in the same
// run: what a cycle costs beyond the transactions it cannot avoid.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/utils/files.hpp"
#include "database/database_urls.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "task_runs/spawner/concurrent_task_service.hpp"
#include "test_support/fake_task_services.hpp"

namespace drovanel::spawner_cycle_bench {

constexpr int kProjects = 20;

class NoRunnerTaskService final : public ConcurrentTaskService {
  public:
    using ConcurrentTaskService::ConcurrentTaskService;
    ~NoRunnerTaskService() override { stop_spawner(); }
    std::shared_ptr<Runner> create_runner(const Task&, const TaskID&, const DrovanelSettings&) override {
        throw AssertionError("nothing is queued");
    }
};

struct Database {
    TemporaryFolder folder;
    std::shared_ptr<SQLDataModelService> data_model = std::make_shared<SQLDataModelService>(
        database::create_new_engine("sqlite:///" + (folder.path() / "database.db").string()),
        std::make_shared<ConcurrencyGroup>("data_model"));
    std::vector<Project> projects;

    // Runs `body` with the data model started and the projects stored with current periodic tasks.
    template <class Body>
    void run(Body&& body) {
        data_model->run([&] {
            data_model->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                for (int index = 0; index < kProjects; ++index) {
                    Project project;
                    project.organization_reference = OrganizationReference("org");
                    project.name = "project " + std::to_string(index);
                    projects.push_back(t.upsert_project(project));
                    for (TaskInputTypes input :
                         {TaskInputTypes(CleanupImagesInputsV1{}), TaskInputTypes(CacheReposInputsV1{})}) {
                        Task task;
                        task.organization_reference = project.organization_reference;
                        task.user_reference = UserReference("user");
                        task.project_id = project.object_id;
                        task.input_data = input;
                        task.outcome = TaskState::SUCCEEDED;
                        t.upsert_task(task);
                    }
                }
            });
            body();
        });
    }
};

void BM_SpawnerCycle(benchmark::State& state) {
    Database database;
    auto projects = std::make_shared<test::FakeProjectService>();
    std::mutex mutex;
    std::condition_variable cycled;
    long cycles = 0;
    // Called once at the start of every cycle.
    projects->on_get_active_projects = [&] {
        {
            const std::lock_guard lock(mutex);
            ++cycles;
        }
        cycled.notify_all();
    };
    const TemporaryFolder artifacts;
    DrovanelSettings settings;
    settings.LOG_PATH = (artifacts.path() / "logs").string();
    auto service = std::make_shared<NoRunnerTaskService>(
        std::make_shared<ConcurrencyGroup>("task_service"), settings, nullptr, database.data_model,
        std::make_shared<test::FakeConfigService>(), nullptr, projects, artifacts.path(), TaskDispatcher(),
        ConcurrentTaskServiceOptions{.idle_wait = Seconds{0}});
    database.run([&] {
        projects->active_projects = database.projects;
        service->run([&] {
            const auto wait_for = [&](long count) {
                std::unique_lock lock(mutex);
                cycled.wait(lock, [&] { return cycles >= count; });
                return cycles;
            };
            long seen = wait_for(2);
            for (auto _ : state) seen = wait_for(seen + 1);
        });
    });
    state.SetLabel("one cycle, 20 projects, nothing to do");
}
BENCHMARK(BM_SpawnerCycle)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EmptyTransactionPerProject(benchmark::State& state) {
    Database database;
    database.run([&] {
        for (auto _ : state) {
            for (int index = 0; index < kProjects; ++index)
                database.data_model->run_task_transaction([](TaskAndDataModelTransaction&) {});
        }
    });
    state.SetLabel("20 empty task transactions");
}
BENCHMARK(BM_EmptyTransactionPerProject)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace drovanel::spawner_cycle_bench
