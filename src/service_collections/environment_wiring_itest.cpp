#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database_urls.hpp"
#include "interfaces/messages/message_types.hpp"
#include "service_collections/environment_wiring.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel {
namespace {

class EnvironmentWiringTest : public test::DatabaseTest {
  protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        data_model_ = std::make_shared<SQLDataModelService>(database::create_new_engine(url()),
                                                            std::make_shared<ConcurrencyGroup>("data_model"));
    }

    std::shared_ptr<SQLDataModelService> data_model_;
};

LocalDockerImage docker(const std::string& id) {
    return LocalDockerImage{.image_id = DockerImageID(id), .project_id = ProjectID()};
}

StoredMessage snapshot(std::optional<ImageTypes> image) {
    AgentSnapshotRunnerMessage message;
    message.image = std::move(image);
    message.for_user_message_id = AgentMessageID();
    return message;
}

StoredMessage chat() {
    ChatInputUserMessage message;
    message.text = "go on";
    return message;
}

StoredMessage started_snapshot() {
    StartedAgentSnapshotRunnerMessage message;
    message.for_user_message_id = AgentMessageID();
    return message;
}

StoredMessage failed_snapshot() {
    AgentSnapshotFailureRunnerMessage message;
    message.for_user_message_id = AgentMessageID();
    return message;
}

AgentTaskStateV1 agent_state(std::optional<ImageTypes> image) {
    AgentTaskStateV1 state;
    state.image = std::move(image);
    return state;
}

TEST_P(EnvironmentWiringTest, OneRecordPerAgentTaskWithTheDockerImagesOfItsSnapshotsInOrder) {
    struct Row {
        const char* name;
        std::optional<TaskStateTypes> state;
        bool is_archived = false;
        bool is_deleted = false;
        bool is_deleting = false;
        std::vector<StoredMessage> messages;
        // None: the task gives no record. The task id is filled in.
        std::optional<TaskImageCleanupData> expected;
    };
    const ModalImage modal{
        .image_id = ModalImageObjectID("im-9"), .project_id = ProjectID(), .app_name = "app"};
    std::vector<Row> rows = {
        {.name = "running, several snapshots",
         .state = agent_state(docker("sha256:c")),
         .messages = {chat(), started_snapshot(), snapshot(docker("sha256:a")), chat(),
                      snapshot(docker("sha256:b")), snapshot(docker("sha256:c"))},
         .expected = TaskImageCleanupData{.last_image_id = "sha256:c",
                                          .all_image_ids = {"sha256:a", "sha256:b", "sha256:c"}}},
        {.name = "archived",
         .state = agent_state(docker("sha256:e")),
         .is_archived = true,
         .messages = {snapshot(docker("sha256:d")), snapshot(docker("sha256:e"))},
         .expected = TaskImageCleanupData{.last_image_id = "sha256:e",
                                          .is_archived = true,
                                          .all_image_ids = {"sha256:d", "sha256:e"}}},
        {.name = "deleted",
         .state = agent_state(docker("sha256:f")),
         .is_archived = true,
         .is_deleted = true,
         .messages = {snapshot(docker("sha256:f"))},
         .expected = TaskImageCleanupData{.last_image_id = "sha256:f",
                                          .is_deleted = true,
                                          .is_archived = true,
                                          .all_image_ids = {"sha256:f"}}},
        {.name = "being deleted",
         .state = agent_state(docker("sha256:h")),
         .is_deleting = true,
         .messages = {snapshot(docker("sha256:g")), snapshot(docker("sha256:h"))},
         .expected =
             TaskImageCleanupData{
                 .last_image_id = "sha256:h", .is_deleted = true, .all_image_ids = {"sha256:g", "sha256:h"}}},
        {.name = "snapshots without a Docker image are left out",
         .state = agent_state(docker("sha256:k")),
         .messages = {snapshot(std::nullopt), failed_snapshot(), snapshot(modal),
                      snapshot(docker("sha256:k"))},
         .expected = TaskImageCleanupData{.last_image_id = "sha256:k", .all_image_ids = {"sha256:k"}}},
        {.name = "a Modal task",
         .state = agent_state(modal),
         .messages = {snapshot(modal)},
         .expected = TaskImageCleanupData{.last_image_id = "im-9"}},
        {.name = "a state without an image keeps the newest snapshot",
         .state = agent_state(std::nullopt),
         .messages = {snapshot(docker("sha256:m")), snapshot(docker("sha256:n"))},
         .expected =
             TaskImageCleanupData{.last_image_id = "sha256:n", .all_image_ids = {"sha256:m", "sha256:n"}}},
        {.name = "a state without an image or snapshots",
         .state = agent_state(std::nullopt),
         .expected = TaskImageCleanupData{}},
        {.name = "queued, no state yet", .state = std::nullopt, .messages = {chat()}},
        {.name = "not an agent task",
         .state = SendEmailTaskStateV1{{}, true},
         .messages = {snapshot(docker("sha256:z"))}},
    };

    data_model_->run([&] {
        Project project;
        project.organization_reference = OrganizationReference("org");
        project.name = "project";
        std::vector<TaskID> task_ids;
        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            t.upsert_project(project);
            for (const Row& row : rows) {
                Task task;
                task.organization_reference = project.organization_reference;
                task.user_reference = UserReference("user");
                task.project_id = project.object_id;
                task.input_data = MustBeShutDownTaskInputsV1{};
                task.current_state = row.state;
                task.is_archived = row.is_archived;
                task.is_deleted = row.is_deleted;
                task.is_deleting = row.is_deleting;
                if (row.is_deleted) task.outcome = TaskState::DELETED;
                t.upsert_task(task);
                task_ids.push_back(task.object_id);
            }
            // The tasks' messages interleaved, each stamped later than the one before.
            const Timestamp start = get_current_time();
            int stored = 0;
            for (std::size_t index = 0;; ++index) {
                bool is_any_left = false;
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    if (index >= rows[r].messages.size()) continue;
                    is_any_left = true;
                    SavedAgentMessage saved = SavedAgentMessage::build(rows[r].messages[index], task_ids[r]);
                    saved.created_at = start + std::chrono::seconds(++stored);
                    t.insert_message(saved);
                }
                if (!is_any_left) break;
            }
        });

        const TaskImageCleanupDataByTaskId facts = make_task_image_facts_source(data_model_)();
        std::size_t expected_count = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            SCOPED_TRACE(rows[r].name);
            const auto found = facts.find(task_ids[r]);
            if (!rows[r].expected) {
                EXPECT_EQ(found, facts.end());
                continue;
            }
            ++expected_count;
            ASSERT_NE(found, facts.end());
            TaskImageCleanupData expected = *rows[r].expected;
            expected.task_id = task_ids[r];
            EXPECT_EQ(found->second, expected);
        }
        EXPECT_EQ(facts.size(), expected_count);
    });
}

TEST_P(EnvironmentWiringTest, TheProgramsServiceReportsModalUnbuiltAndCleansUpFromTheStoredTasks) {
    const test::TempDir data_folder;
    DrovanelSettings settings;
    settings.DOCKER_PROVIDER_ENABLED = false;
    settings.MODAL_PROVIDER_ENABLED = true;
    settings.TESTING.CONTAINER_PREFIX = "test";
    DefaultEnvironmentServiceOptions options =
        make_environment_service_options(data_model_, data_folder.path());
    options.should_start_image_downloads_in_background = false;
    DefaultEnvironmentService service(std::make_shared<ConcurrencyGroup>("environment_service"), settings,
                                      nullptr, std::move(options));
    data_model_->run([&] {
        service.run([&] {
            const auto statuses = service.get_provider_statuses();
            ASSERT_EQ(statuses.size(), 1u);
            const auto* down = std::get_if<DownStatus>(&statuses.at(ProviderTag::MODAL));
            ASSERT_NE(down, nullptr);
            EXPECT_EQ(down->message, "Modal client not built");
            // The task facts come from the database; Modal removes nothing.
            EXPECT_TRUE(service.remove_stale_images().empty());
        });
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, EnvironmentWiringTest, test::kAllDatabaseBackends,
                         test::database_backend_name);

}  // namespace
}  // namespace drovanel
