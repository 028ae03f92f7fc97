// The run loop over the real Claude Code program, chosen by its configuration, in a container of the
// agents image with the model answered by the stand-in on the container's loopback: the stored
// response, the settled snapshot, the checks defined for the turn, the DIFF and USAGE files under
// TASK_SYNC_DIR, and a second chat sent during the first turn pushed only once the first has
// completed and been snapshotted.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/database_urls.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/task/base_task_service.hpp"
#include "tasks/run/run_agent_task.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/failures.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/model_stand_in.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel::run_loop_claude_code_itest {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using namespace test::stand_in;

class RunnerlessTaskService final : public BaseTaskService {
  public:
    using BaseTaskService::BaseTaskService;
    void on_restore_task(const Task&) override {}
};

template <class T>
std::vector<T> all_of(const std::vector<AnyMessage>& messages) {
    std::vector<T> result;
    for (const AnyMessage& message : messages) {
        if (const T* value = message.get_if<T>()) result.push_back(*value);
    }
    return result;
}

class RunLoopWithClaudeCode : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::use_temporary_data_folder(); }

    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(test::test_agents_image().empty()) << "DROVANEL_TEST_AGENTS_IMAGE is unset";
        container_ = std::make_unique<test::TestDockerEnvironment>(ServerPortByName{{"terminal", 80}}, false,
                                                                   test::test_agents_image());
        container_->prepare_for_agents();
        container_->run_script(
            "mkdir -p /telvo_addons/images /agent/data && chown -R drovanel: /telvo_addons /agent/data",
            true);
        container_->run_script(
            "git init -q -b main && echo base > base.txt && git add -A && git -c user.name=Test -c "
            "user.email=test@example.invalid commit -qm base && git switch -qc task");
        stand_in_.emplace(container_->container_id());
        for (const std::string& variable : test::ModelStandIn::claude_code_env()) {
            const auto equals = variable.find('=');
            config_->user_secrets[variable.substr(0, equals)] = Secret(variable.substr(equals + 1));
        }
        config_->global.anthropic_credentials =
            AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-api-loop")};

        engine_ = database::create_new_engine("sqlite:///" + (folder_.path() / "database.db").string());
        data_model_ =
            std::make_shared<SQLDataModelService>(engine_, std::make_shared<ConcurrencyGroup>("data_model"));
        task_service_ = std::make_shared<RunnerlessTaskService>(
            std::make_shared<ConcurrencyGroup>("task_service"), settings_, nullptr, data_model_, config_,
            nullptr, projects_, folder_.path() / "task_sync",
            [](const Task&, const ServiceCollectionForTask&, const std::optional<Timestamp>&,
               const DrovanelSettings&,
               ConcurrencyGroup&) -> std::optional<TaskTransactionCallback> { return std::nullopt; });
        services_ = ServiceCollectionForTask{.settings = settings_,
                                             .data_model_service = data_model_,
                                             .config_service = config_,
                                             .project_service = projects_,
                                             .task_service = task_service_};
    }
    void TearDown() override {
        stand_in_.reset();
        container_.reset();
    }

    void send(const TaskID& task_id, const AnyMessage& message) {
        data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { task_service_->create_message(message, task_id, t); });
    }

    std::vector<AnyMessage> stored(const TaskID& task_id) {
        return data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            return task_service_->get_saved_messages_for_task(task_id, t);
        });
    }

    bool model_was_asked(const std::string& marker) {
        for (const Json& request : stand_in_->requests()) {
            if (request["body"].dump().find(marker) != std::string::npos) return true;
        }
        return false;
    }

    test::TempDir folder_;
    DrovanelSettings settings_;
    std::unique_ptr<test::TestDockerEnvironment> container_;
    std::optional<test::ModelStandIn> stand_in_;
    std::shared_ptr<sql::Engine> engine_;
    std::shared_ptr<SQLDataModelService> data_model_;
    std::shared_ptr<test::FakeConfigService> config_ = std::make_shared<test::FakeConfigService>();
    std::shared_ptr<test::FakeProjectService> projects_ = std::make_shared<test::FakeProjectService>();
    std::shared_ptr<RunnerlessTaskService> task_service_;
    ServiceCollectionForTask services_;
};

TEST_F(RunLoopWithClaudeCode, TwoChatsAreAnsweredOneAfterTheOtherWithTheirSnapshotsChecksAndArtifacts) {
    const std::string release = "/tmp/release-first";
    Json held = reply(Json::array({text("First answer.")}));
    held["hold_until"] = release;
    stand_in_->script(Json::array({held, reply(Json::array({text("Second answer.")}))}));

    data_model_->run([&] {
        task_service_->run([&] {
            Project project;
            project.organization_reference = OrganizationReference("org-claude");
            project.name = "claude";
            project = data_model_->run_transaction(
                RequestID(), [&](DataModelTransaction& t) { return t.upsert_project(project); });
            AgentTaskInputsV1 inputs;
            inputs.agent_config = ClaudeCodeSDKAgentConfig{};
            inputs.initial_branch = "main";
            Task task;
            task.organization_reference = project.organization_reference;
            task.user_reference = UserReference("user-claude");
            task.project_id = project.object_id;
            task.input_data = inputs;
            task = data_model_->run_transaction(
                RequestID(), [&](DataModelTransaction& t) { return task_service_->create_task(task, t); });
            const TaskID& id = task.object_id;
            auto input = task_service_->subscribe_to_user_and_drovanel_system_messages(id);
            while (input.queue().get_nowait()) {
            }
            auto published = task_service_->subscribe_to_task(id);
            AgentTaskStateV1 state;
            state.branch_name = "task";

            auto running = std::async(std::launch::async, [&] {
                return _run_agent_in_environment(RunLoopInput{.task_data = inputs,
                                                              .task = task,
                                                              .services = services_,
                                                              .settings = settings_,
                                                              .environment = **container_,
                                                              .task_state = state,
                                                              .input_queue = input.queue(),
                                                              .requeued_messages = {}},
                                                 RunAgentTaskOptions{});
            });
            ChatInputUserMessage first;
            first.text = "Say the first thing";
            send(id, first);
            ASSERT_TRUE(test::wait_until([&] { return model_was_asked("Say the first thing"); }, 60s));
            ChatInputUserMessage second;
            second.text = "Say the second thing";
            send(id, second);
            container_->run_script("touch " + release);
            ASSERT_TRUE(test::wait_until(
                [&] { return all_of<AgentSnapshotRunnerMessage>(stored(id)).size() == 2; }, 120s));
            send(id, StopAgentUserMessage{});
            const std::exception_ptr ended = test::failure_of([&] { running.get(); });
            EXPECT_TRUE(exception_cast<AgentPaused>(ended)) << test::failure_text(ended);

            const std::vector<AnyMessage> messages = stored(id);
            std::vector<std::string> texts;
            for (const auto& response : all_of<ResponseBlockAgentMessage>(messages)) {
                for (const auto& block : response.content) {
                    if (const auto* text_block = std::get_if<TextBlock>(&block))
                        texts.push_back(text_block->text);
                }
            }
            EXPECT_EQ(texts, (std::vector<std::string>{"First answer.", "Second answer."}));
            // The first turn's snapshot is stored before the second request starts.
            std::optional<std::size_t> first_snapshot;
            std::optional<std::size_t> second_started;
            for (std::size_t index = 0; index < messages.size(); ++index) {
                const auto* snapshot = messages[index].get_if<AgentSnapshotRunnerMessage>();
                if (snapshot && snapshot->for_user_message_id == first.message_id && !first_snapshot)
                    first_snapshot = index;
                const auto* started = messages[index].get_if<RequestStartedAgentMessage>();
                if (started && started->request_id == second.message_id) second_started = index;
            }
            ASSERT_TRUE(first_snapshot && second_started);
            EXPECT_LT(*first_snapshot, *second_started);
            const auto snapshots = all_of<AgentSnapshotRunnerMessage>(messages);
            EXPECT_TRUE(snapshots[0].image && snapshots[0].is_settled);

            std::vector<AnyMessage> live;
            while (auto message = published.queue().get_nowait()) live.push_back(std::move(*message));
            const auto defined = all_of<ChecksDefinedRunnerMessage>(live);
            ASSERT_FALSE(defined.empty());
            EXPECT_EQ(defined[0].user_message_id, first.message_id);

            for (const char* name : {"DIFF", "USAGE"}) {
                SCOPED_TRACE(name);
                const std::string url = task_service_->get_artifact_file_url(id, name);
                EXPECT_TRUE(std::filesystem::exists(url.substr(std::string_view("file://").size())));
            }
        });
    });
}

}  // namespace drovanel::run_loop_claude_code_itest
