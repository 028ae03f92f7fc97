// Records the messages a real task publishes, turn by turn, for the chat conversion's replay test:
// the run loop over the real Claude Code program against the model stand-in, with a Bash tool use and
// a reply, the turn's snapshot, a check from the repository's checks file, a turn the model API fails,
// and feedback on the first answer. Each message is written with the number of the transaction that
// created it, so that the replay sees the batches the stream saw. Run by hand when the pinned
// version changes:
//   tasks_itests --gtest_also_run_disabled_tests --gtest_filter='StoredHistoryCapture.*'

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/user_config_file.hpp"
#include "core/models/json.hpp"
#include "database/database_urls.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/task_service/base_task_service.hpp"
#include "task_runs/run/run_agent_task.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/failures.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/model_stand_in.hpp"
#include "test_support/task_services.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel::stored_history_capture_itest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using namespace test::stand_in;

constexpr std::string_view kVersion = "2.1.346";

constexpr const char* kChecksFile = R"([tests]
command = "echo checking && cat base.txt"
)";

// Numbers each message by the transaction that created it: the first message of a transaction opens
// a batch, which closes once the transaction has committed.
class BatchRecordingTaskService final : public BaseTaskService {
  public:
    using BaseTaskService::BaseTaskService;
    void on_restore_task(const Task&) override {}

    void create_message(const AnyMessage& message, const TaskID& task_id,
                        DataModelTransaction& transaction) override {
        BaseTaskService::create_message(message, task_id, transaction);
        const std::lock_guard lock(lock_);
        const auto [open, is_new] = open_batch_by_transaction_.try_emplace(&transaction, next_batch_);
        if (is_new) {
            ++next_batch_;
            transaction.add_callback([this, key = &transaction] {
                const std::lock_guard closing(lock_);
                open_batch_by_transaction_.erase(key);
            });
        }
        batch_by_message_id_[message.base().message_id.str()] = open->second;
    }

    // Absent for a message published outside a transaction.
    std::optional<int> batch_of(const AnyMessage& message) {
        const std::lock_guard lock(lock_);
        const auto found = batch_by_message_id_.find(message.base().message_id.str());
        if (found == batch_by_message_id_.end()) return std::nullopt;
        return found->second;
    }

  private:
    std::mutex lock_;
    int next_batch_ = 1;
    std::map<const DataModelTransaction*, int> open_batch_by_transaction_;
    std::map<std::string, int> batch_by_message_id_;
};

template <class T>
bool has(const std::vector<AnyMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(),
                       [](const AnyMessage& message) { return message.holds<T>(); });
}

class StoredHistoryCapture : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        // The checks run only with the suggestions switched on.
        UserConfig config = get_default_user_config_instance();
        config.is_suggestion_beta_feature_on = true;
        set_user_config_instance(config);
    }
    static void TearDownTestSuite() { set_user_config_instance(std::nullopt); }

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
        container_->run_script(std::string("mkdir -p .drovanel && cat > .drovanel/checks.toml <<'EOF'\n") +
                               kChecksFile + "EOF\n");
        container_->run_script(
            "git init -q -b main && echo base > base.txt && git add -A && git -c user.name=Test -c "
            "user.email=test@example.invalid commit -qm base && git switch -qc task");
        stand_in_.emplace(container_->container_id());
        for (const std::string& variable : test::ModelStandIn::claude_code_env()) {
            const auto equals = variable.find('=');
            config_->user_secrets[variable.substr(0, equals)] = Secret(variable.substr(equals + 1));
        }
        config_->global.anthropic_credentials =
            AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-api-capture")};
        // The stand-in has no reply scripted for the verifier.
        settings_.IS_TELVO_VERIFY_CHECK_ENABLED = false;

        task_services_.emplace(folder_.path(), ServiceCollectionForTask{.settings = settings_,
                                                                        .config_service = config_,
                                                                        .project_service = projects_});
        data_model_ = task_services_->data_model;
        task_service_ = task_services_->task_service;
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

    test::TempDir folder_;
    DrovanelSettings settings_;
    std::unique_ptr<test::TestDockerEnvironment> container_;
    std::optional<test::ModelStandIn> stand_in_;
    std::optional<test::TaskServices<BatchRecordingTaskService>> task_services_;
    std::shared_ptr<SQLDataModelService> data_model_;
    std::shared_ptr<test::FakeConfigService> config_ = std::make_shared<test::FakeConfigService>();
    std::shared_ptr<test::FakeProjectService> projects_ = std::make_shared<test::FakeProjectService>();
    std::shared_ptr<BatchRecordingTaskService> task_service_;
};

TEST_F(StoredHistoryCapture, DISABLED_Capture) {
    stand_in_->script(Json::array({
        reply(Json::array(
            {text("Looking at the files."),
             tool_use("toolu_ls", "Bash", {{"command", "ls"}, {"description", "List the files"}})})),
        reply(Json::array({text("There is one file, base.txt.")})),
        error_reply(400, "invalid_request_error", "The stand-in refuses this request."),
    }));

    data_model_->run([&] {
        task_service_->run([&] {
            Project project;
            project.organization_reference = OrganizationReference("org-capture");
            project.name = "capture";
            project = data_model_->run_transaction(
                RequestID(), [&](DataModelTransaction& t) { return t.upsert_project(project); });
            AgentTaskInputsV1 inputs;
            inputs.agent_config = ClaudeCodeSDKAgentConfig{};
            inputs.initial_branch = "main";
            Task task;
            task.organization_reference = project.organization_reference;
            task.user_reference = UserReference("user-capture");
            task.project_id = project.object_id;
            task.input_data = inputs;
            task = data_model_->run_transaction(
                RequestID(), [&](DataModelTransaction& t) { return task_service_->create_task(task, t); });
            const TaskID& id = task.object_id;
            auto input = task_service_->subscribe_to_user_and_drovanel_system_messages(id);
            while (input.queue().get_nowait()) {
            }
            auto published = task_service_->subscribe_to_task(id);
            std::vector<AnyMessage> seen;
            const auto seen_now = [&] {
                while (auto message = published.queue().get_nowait()) seen.push_back(std::move(*message));
                return seen;
            };
            const auto kinds = [&] {
                std::string text;
                for (const AnyMessage& message : seen_now()) text += std::string(message.object_type()) + " ";
                return text;
            };
            AgentTaskStateV1 state;
            state.branch_name = "task";

            auto running = std::async(std::launch::async, [&] {
                return _run_agent_in_environment(RunLoopInput{.task_data = inputs,
                                                              .task = task,
                                                              .services = task_services_->for_task,
                                                              .settings = settings_,
                                                              .environment = **container_,
                                                              .task_state = state,
                                                              .input_queue = input.queue(),
                                                              .requeued_messages = {}},
                                                 RunAgentTaskOptions{});
            });
            // A wait that fails stops the task, so that the loop ends and the test can.
            const auto settled = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
                if (test::wait_until(done, limit)) return true;
                send(id, StopAgentUserMessage{});
                return false;
            };
            ChatInputUserMessage first;
            first.text = "Which files are there?";
            send(id, first);
            ASSERT_TRUE(settled(
                [&] {
                    const auto messages = seen_now();
                    return has<AgentSnapshotRunnerMessage>(messages) &&
                           has<CheckFinishedRunnerMessage>(messages);
                },
                180s))
                << kinds();
            std::optional<AgentMessageID> answer;
            for (const AnyMessage& message : seen_now()) {
                if (message.holds<ResponseBlockAgentMessage>() && !answer) answer = message.base().message_id;
            }
            if (!answer) send(id, StopAgentUserMessage{});
            ASSERT_TRUE(answer) << kinds();

            ChatInputUserMessage second;
            second.text = "Now fail, please.";
            send(id, second);
            ASSERT_TRUE(settled([&] { return has<RequestFailureAgentMessage>(seen_now()); }, 180s))
                << kinds();
            MessageFeedbackUserMessage feedback;
            feedback.feedback_message_id = *answer;
            feedback.feedback_type = "positive";
            send(id, feedback);
            // The failed turn settles too: its snapshot, checks and artifacts before the stop.
            test::wait_until(
                [&] {
                    int snapshots = 0;
                    for (const AnyMessage& message : seen_now()) {
                        snapshots += message.holds<AgentSnapshotRunnerMessage>() ? 1 : 0;
                    }
                    return snapshots >= 2;
                },
                60s);
            send(id, StopAgentUserMessage{});
            const std::exception_ptr ended = test::failure_of([&] { running.get(); });
            EXPECT_TRUE(exception_cast<AgentPaused>(ended)) << test::failure_text(ended);
            EXPECT_FALSE(stored(id).empty());

            const fs::path path = fs::path(DROVANEL_STREAM_TESTDATA) /
                                  ("claude-code-" + std::string(kVersion)) / "stored_history.jsonl";
            fs::create_directories(path.parent_path());
            std::string lines;
            std::map<int, int> renumbered;
            int unlabelled = 0;
            for (const AnyMessage& message : seen_now()) {
                // A message published outside a transaction is a batch of its own.
                const int key = task_service_->batch_of(message).value_or(--unlabelled);
                const int batch =
                    renumbered.try_emplace(key, static_cast<int>(renumbered.size()) + 1).first->second;
                json::Json line = json::Json::object();
                line["batch"] = batch;
                line["item"] = model_dump(message);
                lines += line.dump() + "\n";
            }
            const fs::path partial = path.string() + ".partial";
            std::ofstream(partial, std::ios::binary) << lines;
            fs::rename(partial, path);
        });
    });
}

}  // namespace drovanel::stored_history_capture_itest
