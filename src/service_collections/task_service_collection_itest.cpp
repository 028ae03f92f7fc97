// The services as the program builds them, on the real Docker engine: an active project's periodic
// clean-up task is created, started and run by the spawner, and removes the snapshot of a deleted
// task while keeping the latest one of a live task.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/utils/constants.hpp"
#include "interfaces/messages/runner_messages.hpp"
#include "service_collections/task_service_collection.hpp"
#include "services/config_service/config_service.hpp"
#include "services/data_model_service/data_model_service.hpp"
#include "services/environment/environment_service.hpp"
#include "services/git_repo/git_repo_service.hpp"
#include "services/project/project_service.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace task_service_collection_itest {

using namespace std::chrono_literals;

class TaskServiceCollectionTest : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }
};

TEST_F(TaskServiceCollectionTest, ThePeriodicCleanupOfAnActiveProjectRemovesTheSnapshotsOfDeletedTasks) {
    const test::TempDir folder;
    const std::string prefix = test::unique_docker_name("collection");
    DrovanelSettings settings;
    settings.TESTING.CONTAINER_PREFIX = prefix;
    settings.DATABASE_URL = "sqlite:///" + (folder.path() / "database.db").string();
    settings.TASK_SYNC_DIR = (folder.path() / "task_sync").string();
    settings.LOG_PATH = (folder.path() / "logs").string();

    ConcurrencyGroup group("lifespan");
    group.run([&] {
        const auto docker = [&](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), "docker");
            std::string out = group.run_process_to_completion(std::move(arguments)).stdout;
            return out.substr(0, out.find_last_not_of('\n') + 1);
        };
        const auto exists = [&](const std::string& image) {
            return group
                       .run_process_to_completion({"docker", "image", "inspect", image},
                                                  {.is_checked = false})
                       .returncode == 0;
        };
        // A snapshot as a task's turn makes it.
        const auto snapshot = [&](const std::string& tag) {
            const std::string container = docker({"create", test::test_base_image(), "true"});
            const std::string image = docker({"commit", container, prefix + "-prj-snapshot:" + tag});
            docker({"rm", container});
            return image;
        };
        const std::string of_deleted = snapshot("deleted");
        const std::string of_live = snapshot("live");

        const TaskServiceCollection services = get_task_service_collection(group, settings, false);
        const auto run_all = [&](const std::function<void()>& body) {
            services.data_model_service->run([&] {
                services.config_service->run([&] {
                    services.git_repo_service->run([&] {
                        services.project_service->run([&] {
                            services.environment_service->run([&] { services.task_service->run(body); });
                        });
                    });
                });
            });
        };
        auto& data_model = dynamic_cast<TaskDataModelService&>(*services.data_model_service);
        run_all([&] {
            Project project;
            project.organization_reference = OrganizationReference("org");
            project.name = "project";
            data_model.run_task_transaction([&](TaskAndDataModelTransaction& t) {
                project = t.upsert_project(project);
                for (const std::string& image : {of_deleted, of_live}) {
                    Task task;
                    task.organization_reference = project.organization_reference;
                    task.user_reference = UserReference("user");
                    task.project_id = project.object_id;
                    task.input_data = AgentTaskInputsV1{};
                    AgentTaskStateV1 state;
                    state.image =
                        LocalDockerImage{.image_id = DockerImageID(image), .project_id = project.object_id};
                    task.current_state = state;
                    task.outcome = TaskState::SUCCEEDED;
                    if (image == of_deleted) {
                        task.is_deleted = true;
                        task.outcome = TaskState::DELETED;
                    }
                    t.upsert_task(task);
                    AgentSnapshotRunnerMessage message;
                    message.image = state.image;
                    message.for_user_message_id = AgentMessageID();
                    t.insert_message(SavedAgentMessage::build(message, task.object_id));
                }
            });
            auto subscription =
                services.task_service->subscribe_to_all_tasks_for_user(ANONYMOUS_USER_REFERENCE);
            services.project_service->activate_project(project);

            // The first cycle that sees the project creates its clean-up task and starts it.
            std::optional<Task> cleanup;
            while (!cleanup) {
                const auto update = subscription.queue().get(60s);
                if (!update) break;
                for (const Task& task : (*update)->tasks) {
                    if (std::holds_alternative<CleanupImagesInputsV1>(task.input_data) &&
                        task.outcome != TaskState::QUEUED && task.outcome != TaskState::RUNNING)
                        cleanup = task;
                }
            }
            ASSERT_TRUE(cleanup) << "no clean-up task ended";
            EXPECT_EQ(cleanup->outcome, TaskState::SUCCEEDED);
            EXPECT_EQ(cleanup->user_reference, ANONYMOUS_USER_REFERENCE);
        });
        EXPECT_FALSE(exists(of_deleted));
        EXPECT_TRUE(exists(of_live));
        group.run_process_to_completion({"docker", "rmi", "-f", of_live}, {.is_checked = false});
    });
}

}  // namespace task_service_collection_itest
}  // namespace drovanel
