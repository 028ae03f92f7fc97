// Which periodic tasks a project is due, over stored tasks on every database backend.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/utils/constants.hpp"
#include "database/database_urls.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "task_runs/dispatch/periodic_tasks.hpp"
#include "test_support/database_backends.hpp"

namespace drovanel {
namespace periodic_tasks_itest_detail {

using namespace std::chrono_literals;

class PeriodicTasksTest : public test::DatabaseTest {};

// A stored task of one kind: how long before "now" it was created and how it stands.
struct Stored {
    TaskInputTypes input;
    std::chrono::minutes age;
    TaskState outcome;
    bool is_archived = false;
    bool is_deleted = false;
};

std::vector<std::string> kinds(const std::vector<Task>& tasks) {
    std::vector<std::string> out;
    for (const Task& task : tasks)
        out.emplace_back(
            std::visit([](const auto& input) { return std::string(input.object_type); }, task.input_data));
    return out;
}

TEST_P(PeriodicTasksTest, AKindIsDueWhenNoTaskOfItIsCurrent) {
    const Timestamp now = get_current_time();
    const CleanupImagesInputsV1 cleanup;
    const CacheReposInputsV1 caching;
    struct Row {
        const char* name;
        std::vector<Stored> stored;
        std::vector<std::string> due;
    };
    const Row rows[] = {
        {"no tasks: both, in order", {}, {"CleanupImagesInputsV1", "CacheReposInputsV1"}},
        {"queued and running are current however old",
         {{cleanup, 600min, TaskState::QUEUED}, {caching, 6000min, TaskState::RUNNING}},
         {}},
        {"finished 9 minutes after creation: current until 10 minutes after creation",
         {{cleanup, 9min, TaskState::SUCCEEDED}, {caching, 60min, TaskState::FAILED}},
         {}},
        {"created 10 minutes ago: the next one is due",
         {{cleanup, 10min, TaskState::SUCCEEDED}, {caching, 60min, TaskState::SUCCEEDED}},
         {"CleanupImagesInputsV1"}},
        {"archived and deleted ones never count",
         {{cleanup, 1min, TaskState::QUEUED, true}, {caching, 1min, TaskState::RUNNING, false, true}},
         {"CleanupImagesInputsV1", "CacheReposInputsV1"}},
        {"another kind is no periodic task",
         {{MustBeShutDownTaskInputsV1{}, 0min, TaskState::RUNNING}},
         {"CleanupImagesInputsV1", "CacheReposInputsV1"}},
    };
    const auto engine = database::create_new_engine(url());
    auto service =
        std::make_shared<SQLDataModelService>(engine, std::make_shared<ConcurrencyGroup>("data_model"));
    service->run([&] {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            Project project;
            project.organization_reference = OrganizationReference("org");
            project.name = "project";
            std::vector<Task> due;
            service->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                t.upsert_project(project);
                for (const Stored& stored : row.stored) {
                    Task task;
                    task.organization_reference = project.organization_reference;
                    task.user_reference = UserReference("user");
                    task.project_id = project.object_id;
                    task.input_data = stored.input;
                    task.created_at = now - stored.age;
                    task.outcome = stored.outcome;
                    task.is_archived = stored.is_archived;
                    task.is_deleted = stored.is_deleted;
                    t.upsert_task(task);
                }
                due = get_periodic_tasks(project, t, now);
            });
            EXPECT_EQ(kinds(due), row.due);
            for (const Task& task : due) {
                EXPECT_EQ(task.user_reference, ANONYMOUS_USER_REFERENCE);
                EXPECT_EQ(task.organization_reference, project.organization_reference);
                EXPECT_EQ(task.project_id, project.object_id);
                EXPECT_EQ(task.parent_task_id, std::nullopt);
                EXPECT_EQ(task.outcome, TaskState::QUEUED);
                EXPECT_EQ(task.max_seconds,
                          std::holds_alternative<CleanupImagesInputsV1>(task.input_data) ? 600.0 : 86400.0);
            }
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, PeriodicTasksTest, test::kAllDatabaseBackends,
                         test::database_backend_name);

}  // namespace periodic_tasks_itest_detail
}  // namespace drovanel
