#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors/assertion_error.hpp"
#include "database/database_urls.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/config_service/local_config_service.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/project/default_project_service.hpp"
#include "services/task_service/base_task_service.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::task_service_end_to_end_itest {

using namespace std::chrono_literals;

const OrganizationReference kOrganization("org-one");
const UserReference kUser("user-one");

class RunnerlessTaskService final : public BaseTaskService {
  public:
    using BaseTaskService::BaseTaskService;
    void on_restore_task(const Task&) override {}
};

std::vector<AgentMessageID> ids_of(const std::vector<AnyMessage>& messages) {
    std::vector<AgentMessageID> ids;
    for (const AnyMessage& message : messages) ids.push_back(message.base().message_id);
    return ids;
}

std::vector<AnyMessage> drain(TaskMessageQueue& queue) {
    std::vector<AnyMessage> items;
    while (auto item = queue.get_nowait()) items.push_back(std::move(*item));
    return items;
}

// The real services a task runs on: the data model on a SQLite file, the configuration service on
// temporary files, the git repository and project services on a real repository.
class TaskServiceEndToEndTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        test::use_temporary_data_folder();
    }

    void SetUp() override {
        test::init_repo(repo_);
        settings_.LOG_PATH = (folder_.path() / "logs").string();
        data_model_ = std::make_shared<SQLDataModelService>(
            database::create_new_engine("sqlite:///" + (folder_.path() / "database.db").string()),
            std::make_shared<ConcurrencyGroup>("data_model"));
        config_ = std::make_shared<LocalConfigService>(
            std::make_shared<ConcurrencyGroup>("config"),
            LocalConfigServiceOptions{.secret_file_path = folder_.path() / "data" / ".env",
                                      .credentials_file_path = folder_.path() / "data" / "credentials.json",
                                      .user_config_path = folder_.path() / "data" / "config.toml",
                                      .home_folder = folder_.path() / "home",
                                      .endpoints = AnthropicOauthEndpoints::at("http://127.0.0.1:9")});
        git_group_ = std::make_shared<ConcurrencyGroup>("git_repo");
        git_repo_ = std::make_shared<DefaultGitRepoService>(git_group_);
        project_service_ = std::make_shared<DefaultProjectService>(
            std::make_shared<ConcurrencyGroup>("project"), settings_, data_model_, config_, git_repo_,
            DefaultProjectServiceOptions{.data_folder = folder_.path() / "data"});
    }

    std::shared_ptr<RunnerlessTaskService> make_task_service(TaskDispatcher dispatcher) {
        return std::make_shared<RunnerlessTaskService>(
            std::make_shared<ConcurrencyGroup>("task_service"), settings_, nullptr, data_model_, config_,
            git_repo_, project_service_, folder_.path() / "task_sync", std::move(dispatcher));
    }

    void run(const std::function<void()>& body) {
        git_group_->run(
            [&] { data_model_->run([&] { config_->run([&] { project_service_->run(body); }); }); });
    }

    // Created through the service, then set running as the spawner does.
    Task create_running_task(TaskService& service, const Project& project) {
        Task task;
        task.organization_reference = kOrganization;
        task.user_reference = kUser;
        task.project_id = project.object_id;
        task.input_data = MustBeShutDownTaskInputsV1{};
        const Task created = data_model_->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return service.create_task(task, t); });
        return data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            Task running = created;
            running.outcome = TaskState::RUNNING;
            running = t.upsert_task(running);
            TaskStatusRunnerMessage status;
            status.outcome = TaskState::RUNNING;
            service.create_message(status, running.object_id, t);
            return running;
        });
    }

    // Runs the task through the service on a runner thread of the service's group, to its end.
    static void run_on_runner_thread(BaseTaskService& service, const Task& task) {
        auto runner = service.concurrency_group().start_new_thread(
            [&] {
                service.run_task(task, service.get_services_for_task(), service.settings(),
                                 service.concurrency_group());
            },
            {.name = "TaskRunner-MustBeShutDownTask-" + task.object_id.str()});
        runner->join(60s);
    }

    test::TempDir folder_;
    std::filesystem::path repo_ = folder_.path() / "repo";
    DrovanelSettings settings_;
    std::shared_ptr<SQLDataModelService> data_model_;
    std::shared_ptr<LocalConfigService> config_;
    std::shared_ptr<ConcurrencyGroup> git_group_;
    std::shared_ptr<DefaultGitRepoService> git_repo_;
    std::shared_ptr<DefaultProjectService> project_service_;
    // The task whose handler waits for a stop request.
    std::string archived_task_id_;
};

// A task runs on its runner through a handler that stores messages and leaves a callback; a second
// service over the same database brings a subscriber up to date with exactly the stored messages;
// archiving a running task stops its handler, and its end is recorded as ARCHIVED with no status.
TEST_F(TaskServiceEndToEndTest, ATaskRunsIsReplayedByAnotherServiceAndIsArchivedWhileRunning) {
    std::vector<AgentMessageID> handler_stored;
    std::promise<void> is_waiting_for_stop;
    const TaskDispatcher dispatcher = [&](const Task& task, const ServiceCollectionForTask& services,
                                          const std::optional<Timestamp>&, const DrovanelSettings&,
                                          ConcurrencyGroup&) -> std::optional<TaskTransactionCallback> {
        if (task.object_id.str() == archived_task_id_) {
            auto stops =
                services.task_service->subscribe_to_user_and_drovanel_system_messages(task.object_id);
            is_waiting_for_stop.set_value();
            while (auto message = stops.queue().get(30s)) {
                if (message->holds<StopAgentUserMessage>()) throw UserPausedTaskError("stopped by the user");
            }
            throw AssertionError("no stop request came");
        }
        ChatInputUserMessage chat;
        chat.text = "Fix the bug";
        KilledAgentRunnerMessage killed;
        PartialResponseBlockAgentMessage partial;
        partial.chunk = "passing";
        services.data_model_service->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            services.task_service->create_message(chat, task.object_id, t);
            services.task_service->create_message(partial, task.object_id, t);
            services.task_service->create_message(killed, task.object_id, t);
        });
        handler_stored = {chat.message_id, killed.message_id};
        return [task](DataModelTransaction& t) {
            Notification done;
            done.user_reference = task.user_reference;
            done.message = "handler finished";
            done.task_id = task.object_id;
            t.insert_notification(done);
        };
    };
    run([&] {
        const Project project = data_model_->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            return project_service_->initialize_project(repo_, kOrganization, t);
        });
        auto first = make_task_service(dispatcher);
        first->run([&] {
            const Task task = create_running_task(*first, project);
            auto live = first->subscribe_to_task(task.object_id);
            run_on_runner_thread(*first, task);

            const std::vector<AnyMessage> published = drain(live.queue());
            const std::vector<AnyMessage> saved =
                data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                    return first->get_saved_messages_for_task(task.object_id, t);
                });
            EXPECT_EQ(ids_of(saved), handler_stored);
            const Task finished = *data_model_->run_task_transaction(
                [&](TaskAndDataModelTransaction& t) { return t.get_task(task.object_id); });
            EXPECT_EQ(finished.outcome, TaskState::SUCCEEDED);
            ASSERT_TRUE(published.back().holds<TaskStatusRunnerMessage>());
            EXPECT_EQ(published.back().get_if<TaskStatusRunnerMessage>()->outcome, TaskState::SUCCEEDED);

            auto second = make_task_service(dispatcher);
            second->run([&] {
                auto replay = second->subscribe_to_task(task.object_id);
                EXPECT_EQ(ids_of(drain(replay.queue())), handler_stored);
                auto by_user = second->subscribe_to_all_tasks_for_user(kUser);
                const auto initial = by_user.queue().get_nowait();
                ASSERT_TRUE(initial);
                ASSERT_EQ((*initial)->tasks.size(), 1u);
                EXPECT_EQ((*initial)->tasks[0], finished);
            });

            const Task archived = create_running_task(*first, project);
            archived_task_id_ = archived.object_id.str();
            auto watched = first->subscribe_to_task(archived.object_id);
            (void)drain(watched.queue());
            auto runner = std::async(std::launch::async, [&] { run_on_runner_thread(*first, archived); });
            ASSERT_EQ(is_waiting_for_stop.get_future().wait_for(30s), std::future_status::ready);
            data_model_->run_transaction(RequestID(), [&](DataModelTransaction& t) {
                const Task archiving = first->set_archived(archived.object_id, true, t);
                EXPECT_TRUE(archiving.is_archiving);
            });
            runner.get();
            const std::vector<AnyMessage> after = drain(watched.queue());
            ASSERT_EQ(after.size(), 1u);
            EXPECT_TRUE(after[0].holds<StopAgentUserMessage>());
            const Task stored = *data_model_->run_task_transaction(
                [&](TaskAndDataModelTransaction& t) { return t.get_task(archived.object_id); });
            EXPECT_EQ(stored.outcome, TaskState::ARCHIVED);
            EXPECT_TRUE(stored.is_archived);
            EXPECT_FALSE(stored.is_archiving);
        });
    });
}

}  // namespace drovanel::task_service_end_to_end_itest
