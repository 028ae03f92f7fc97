// An agent task's set-up over the real services: the waits on the live subscription, and on the
// real engine a container made through the environment service with the repository copied in by
// rsync over ssh, reused by the next run, and destroyed when its copy fails.

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/user_config_file.hpp"
#include "database/database_urls.hpp"
#include "interfaces/messages/message_types.hpp"
#include "providers/common/tool_readiness.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/environment/default_environment_service.hpp"
#include "services/environment/provider_factories.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/task/base_task_service.hpp"
#include "services/task/task_errors.hpp"
#include "tasks/setup/agent_task_setup.hpp"
#include "test_support/control_plane_seed.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/failures.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::agent_task_setup_itest {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const OrganizationReference kOrganization("org-setup");
const UserReference kUser("user-setup");

class RunnerlessTaskService final : public BaseTaskService {
  public:
    using BaseTaskService::BaseTaskService;
    void on_restore_task(const Task&) override {}
};

std::vector<AnyMessage> drain(TaskMessageQueue& queue) {
    std::vector<AnyMessage> items;
    while (auto item = queue.get_nowait()) items.push_back(std::move(*item));
    return items;
}

class AgentTaskSetupTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        test::use_temporary_data_folder();
    }

    void SetUp() override {
        test::init_repo(repo_);
        data_model_ = std::make_shared<SQLDataModelService>(
            database::create_new_engine("sqlite:///" + (folder_.path() / "database.db").string()),
            std::make_shared<ConcurrencyGroup>("data_model"));
        git_group_ = std::make_shared<ConcurrencyGroup>("git_repo");
        git_repo_ = std::make_shared<DefaultGitRepoService>(git_group_);
    }

    void make_task_service(std::shared_ptr<EnvironmentService> environment_service = nullptr) {
        task_service_ = std::make_shared<RunnerlessTaskService>(
            std::make_shared<ConcurrencyGroup>("task_service"), settings_, environment_service, data_model_,
            config_, git_repo_, projects_, folder_.path() / "task_sync",
            [](const Task&, const ServiceCollectionForTask&, const std::optional<Timestamp>&,
               const DrovanelSettings&,
               ConcurrencyGroup&) -> std::optional<TaskTransactionCallback> { return std::nullopt; });
        services_ = ServiceCollectionForTask{.settings = settings_,
                                             .data_model_service = data_model_,
                                             .environment_service = environment_service,
                                             .config_service = config_,
                                             .git_repo_service = git_repo_,
                                             .project_service = projects_,
                                             .task_service = task_service_};
    }

    void run(const std::function<void()>& body) {
        git_group_->run([&] { data_model_->run([&] { task_service_->run(body); }); });
    }

    Project store_project() {
        Project project;
        project.organization_reference = kOrganization;
        project.name = "setup";
        project.user_git_repo_url = "file://" + repo_.string();
        return data_model_->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return t.upsert_project(project); });
    }

    Task store_task(const Project& project, AgentTaskInputsV1 inputs) {
        Task task;
        task.organization_reference = kOrganization;
        task.user_reference = kUser;
        task.project_id = project.object_id;
        task.input_data = std::move(inputs);
        return data_model_->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return task_service_->create_task(task, t); });
    }

    void send(const Task& task, const AnyMessage& message) {
        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            task_service_->create_message(message, task.object_id, t);
        });
    }

    test::TempDir folder_;
    std::filesystem::path repo_ = folder_.path() / "user repo";
    DrovanelSettings settings_;
    std::shared_ptr<SQLDataModelService> data_model_;
    std::shared_ptr<ConcurrencyGroup> git_group_;
    std::shared_ptr<DefaultGitRepoService> git_repo_;
    std::shared_ptr<test::FakeConfigService> config_ = std::make_shared<test::FakeConfigService>();
    std::shared_ptr<test::FakeProjectService> projects_ = std::make_shared<test::FakeProjectService>();
    std::shared_ptr<RunnerlessTaskService> task_service_;
    ServiceCollectionForTask services_;
};

ChatInputUserMessage chat(const std::string& text) {
    ChatInputUserMessage message;
    message.text = text;
    return message;
}

// A task without a chat is stopped while it waits: the run pauses. A restarted task gets back, from
// the replayed history, the requests sent before its last stop; one whose last processed message is
// not in the history fails.
TEST_F(AgentTaskSetupTest, TheQueueWaitPausesOnAStopAndARestartTakesBackWhatCameBeforeIt) {
    make_task_service();
    run([&] {
        const Project project = store_project();
        const Task waiting = store_task(project, AgentTaskInputsV1{});
        ConcurrencyGroup group("runner");
        std::promise<std::exception_ptr> outcome;
        group.run([&] {
            auto runner = group.start_new_thread(
                [&] {
                    outcome.set_value(test::failure_of([&] {
                        message_queue_context(
                            waiting, AgentTaskStateV1{}, services_, group,
                            [](MessageQueueSetup&) { FAIL() << "no chat was sent"; },
                            SetupLimits{.message_poll = Seconds{0.05}});
                    }));
                },
                {.name = "waiting runner"});
            std::this_thread::sleep_for(200ms);
            send(waiting, StopAgentUserMessage{});
            runner->join(Seconds{10.0});
        });
        auto failure = outcome.get_future();
        ASSERT_EQ(failure.wait_for(0s), std::future_status::ready);
        EXPECT_TRUE(exception_cast<UserPausedTaskError>(failure.get()) != nullptr);

        const Task restarted = store_task(project, AgentTaskInputsV1{});
        const ChatInputUserMessage first = chat("first");
        CommandInputUserMessage command;
        command.text = "/compact";
        const ChatInputUserMessage after = chat("after the stop");
        for (const AnyMessage& message :
             std::vector<AnyMessage>{first, chat("second"), command, InterruptProcessUserMessage{},
                                     StopAgentUserMessage{}, after})
            send(restarted, message);
        AgentTaskStateV1 state;
        state.last_processed_message_id = first.message_id;
        ConcurrencyGroup("runner").run([&](ConcurrencyGroup& runner) {
            message_queue_context(restarted, state, services_, runner, [&](MessageQueueSetup& setup) {
                EXPECT_EQ(setup.initial_message.text, "first");
                ASSERT_EQ(setup.requeued_messages.size(), 2u);
                EXPECT_EQ(setup.requeued_messages[0].get_if<ChatInputUserMessage>()->text, "second");
                EXPECT_TRUE(setup.requeued_messages[1].holds<CommandInputUserMessage>());
                const auto left = drain(setup.queue);
                ASSERT_EQ(left.size(), 1u);
                EXPECT_EQ(left[0].base().message_id, after.message_id);
            });
            state.last_processed_message_id = AgentMessageID();
            EXPECT_EQ(
                test::failure_text(test::failure_of([&] {
                    message_queue_context(restarted, state, services_, runner, [](MessageQueueSetup&) {});
                })),
                "Unable to find last processed message in queue: " + state.last_processed_message_id->str());
        });
    });
}

}  // namespace drovanel::agent_task_setup_itest
