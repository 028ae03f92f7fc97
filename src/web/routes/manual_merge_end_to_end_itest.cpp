// The transfer to local against a task running on the real engine: the run loop over the real
// Claude Code program, its model answered by the stand-in, in a container of the agents image whose
// workspace the user's repository on the host reaches over the container's sshd. The agent's own
// turns make the work; committing it goes to the agent through the task's messages.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/common/agent_constants.hpp"
#include "core/concurrency/concurrency_group.hpp"
#include "core/processes/running_process.hpp"
#include "core/threads/events.hpp"
#include "database/database_urls.hpp"
#include "interfaces/messages/message_types.hpp"
#include "providers/common/host_ssh.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/git_repo/local_git_repos.hpp"
#include "services/git_repo/remote_git_repos.hpp"
#include "services/task_service/base_task_service.hpp"
#include "task_runs/run/run_agent_task.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/data_model_service_test.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/engine_runs.hpp"
#include "test_support/failures.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/model_stand_in.hpp"
#include "test_support/task_services.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"
#include "web/auth/user_session.hpp"
#include "web/routes/manual_merge.hpp"

namespace drovanel::web::manual_merge_end_to_end_itest {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using namespace test::stand_in;
using test::git_line;

using test::all_of;

class ManualMergeEndToEnd : public test::DockerEngineTest {
  protected:
    ManualMergeEndToEnd() { group_.enter(); }
    ~ManualMergeEndToEnd() override { group_.exit(); }

    static void SetUpTestSuite() {
        test::use_temporary_data_folder();
        test::isolate_git_config();
    }

    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(test::test_agents_image().empty()) << "DROVANEL_TEST_AGENTS_IMAGE is unset";
        container_ = std::make_unique<test::TestDockerEnvironment>(
            ServerPortByName{{"terminal", 80}, {"sshd", 2222}}, false, test::test_agents_image());
        container_->prepare_for_agents();
        container_->run_script(
            "mkdir -p /telvo_addons/images /agent/data && chown -R drovanel: /telvo_addons /agent/data",
            true);
        // git on the host reaches the workspace through the data folder's ssh, with the task key pair.
        const auto keypair = ensure_local_drovanel_ssh_configured(test::use_temporary_data_folder());
        (*container_)
            ->write_file((*container_)->get_container_user_home_directory() + "/.ssh/authorized_keys",
                         test::read_file(keypair / "id_rsa.pub"));
        sshd_ =
            (*container_)->run_process_in_background({"/usr/sbin/sshd", "-D", "-e"}, {.run_as_root = true});
        container_->run_script(
            "git init -q -b main && git config user.name Agent && git config user.email "
            "agent@example.invalid");

        // The user's repository, its main pushed as the task's branch.
        test::init_repo(user_path_);
        user_repo_.emplace(user_path_, group_);
        std::string push_failure;
        const bool is_pushed = test::wait_until(
            [&] {
                try {
                    (*container_)->push_into_environment_repo(*user_repo_, "main", "task");
                    return true;
                } catch (const std::exception& error) {
                    push_failure = error.what();
                    return false;
                }
            },
            60s);
        ASSERT_TRUE(is_pushed) << push_failure;
        container_->run_script("git checkout -q task && git branch main");

        stand_in_.emplace(container_->container_id());
        for (const std::string& variable : test::ModelStandIn::claude_code_env()) {
            const auto equals = variable.find('=');
            config_->user_secrets[variable.substr(0, equals)] = Secret(variable.substr(equals + 1));
        }
        config_->global.anthropic_credentials =
            AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-api-merge")};

        run_services_.emplace(folder_.path(), ServiceCollectionForTask{.settings = settings_,
                                                                       .config_service = config_,
                                                                       .project_service = projects_});
        data_model_ = run_services_->data_model;
        task_service_ = run_services_->task_service;
        services_.data_model_service = data_model_;
        services_.task_service = task_service_;
        task_services_ = run_services_->for_task;
    }
    void TearDown() override {
        stand_in_.reset();
        sshd_.reset();
        container_.reset();
        user_repo_.reset();
    }

    void send(const TaskID& task_id, const AnyMessage& message) {
        data_model_->run_transaction(RequestID(), true, [&](DataModelTransaction& t) {
            task_service_->create_message(message, task_id, t);
        });
    }

    std::vector<AnyMessage> stored(const TaskID& task_id) {
        return data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            return task_service_->get_saved_messages_for_task(task_id, t);
        });
    }

    // A chat the agent answers with `replies`, waited for until its turn is settled. The stand-in
    // serves its script from the start, so each turn's replies extend it.
    void chat(const TaskID& task_id, const std::string& text, const Json& replies) {
        for (const Json& one : replies) replies_.push_back(one);
        stand_in_->script(replies_);
        ChatInputUserMessage message;
        message.text = text;
        send(task_id, message);
        ASSERT_TRUE(test::wait_until(
            [&] {
                for (const auto& snapshot : all_of<AgentSnapshotRunnerMessage>(stored(task_id))) {
                    if (snapshot.for_user_message_id == message.message_id) return true;
                }
                return false;
            },
            180s))
            << "the turn of \"" << text << "\" did not end";
    }

    // One request of the transfer to local into the user's main, committing through the real task.
    TransferFromTaskToLocalResponse to_local(const TaskID& task_id,
                                             std::vector<TransferRepoUserChoice> choices = {}) {
        TransferFromTaskToLocalRequest request;
        request.target_local_branch = "main";
        request.assumptions.local_branch = "main";
        if (!choices.empty()) request.user_choices = std::move(choices);
        const RemoteReadOnlyGitRepo task_repo(**container_);
        return transfer_to_local(
            request, task_repo, "task",
            [&](const std::string& message) {
                commit_in_task(task_id, message, *session_, services_, shutdown_);
            },
            [&](const auto& body) { return body(*user_repo_); });
    }

    // A line of git's output in the workspace, without its line break.
    std::string agent_line(const std::string& command) const {
        std::string out = container_->run_script(command);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    std::string agent_head() const { return agent_line("git rev-parse HEAD"); }

    test::TempDir folder_;
    std::filesystem::path user_path_ = folder_.path() / "user";
    ConcurrencyGroup group_{"manual_merge_end_to_end"};
    std::optional<LocalWritableGitRepo> user_repo_;
    DrovanelSettings settings_;
    std::unique_ptr<test::TestDockerEnvironment> container_;
    std::shared_ptr<RunningProcess> sshd_;
    std::optional<test::ModelStandIn> stand_in_;
    Json replies_ = Json::array();
    std::optional<test::TaskServices<>> run_services_;
    std::shared_ptr<SQLDataModelService> data_model_;
    std::shared_ptr<test::FakeConfigService> config_ = std::make_shared<test::FakeConfigService>();
    std::shared_ptr<test::FakeProjectService> projects_ = std::make_shared<test::FakeProjectService>();
    std::shared_ptr<test::RunnerlessTaskService> task_service_;
    CompleteServiceCollection services_;
    ServiceCollectionForTask task_services_;
    std::optional<UserSession> session_;
    Event shutdown_;
};

TEST_F(ManualMergeEndToEnd, TheAgentsCommitsAndItsUncommittedWorkReachTheUsersBranch) {
    data_model_->run([&] {
        task_service_->run([&] {
            Project project = data_model_service_test::a_project();
            project = data_model_->run_transaction(
                RequestID(), true, [&](DataModelTransaction& t) { return t.upsert_project(project); });
            AgentTaskInputsV1 inputs;
            inputs.agent_config = ClaudeCodeSDKAgentConfig{};
            inputs.initial_branch = "main";
            Task task = data_model_service_test::a_task(project);
            task.input_data = inputs;
            task = data_model_->run_transaction(RequestID(), true, [&](DataModelTransaction& t) {
                return task_service_->create_task(task, t);
            });
            const TaskID& id = task.object_id;
            session_.emplace(authenticate_anonymous(*data_model_, RequestID()));
            set_commit_wait_limits({.bound = Seconds(120.0), .poll = Seconds(0.2)});
            auto input = task_service_->subscribe_to_user_and_drovanel_system_messages(id);
            while (input.queue().get_nowait()) {
            }
            auto published = task_service_->subscribe_to_task(id);
            AgentTaskStateV1 state;
            state.branch_name = "task";
            auto running = std::async(std::launch::async, [&] {
                return _run_agent_in_environment(RunLoopInput{.task_data = inputs,
                                                              .task = task,
                                                              .services = task_services_,
                                                              .settings = settings_,
                                                              .environment = **container_,
                                                              .task_state = state,
                                                              .input_queue = input.queue(),
                                                              .requeued_messages = {}},
                                                 RunAgentTaskOptions{});
            });

            // The rows; the agent is stopped whatever they find, or the run loop would wait on.
            const auto rows = [&] {
                // The agent commits its own work: the user's main is strictly behind and fast-forwards.
                chat(id, "Add the feature and commit it",
                     Json::array({reply(Json::array({tool_use(
                                      "toolu_write", "Write",
                                      {{"file_path", "/code/feature.txt"}, {"content", "feature\n"}})})),
                                  reply(Json::array(
                                      {tool_use("toolu_commit", "Bash",
                                                {{"command", "git add -A && git commit -qm 'Add feature'"},
                                                 {"description", "Commit"}})})),
                                  reply(Json::array({text("Committed.")}))}));
                if (HasFatalFailure()) return;
                const auto fast_forward = to_local(id);
                EXPECT_TRUE(fast_forward.success);
                EXPECT_EQ(fast_forward.reached_operation_or_failure_label, "LOCAL_BRANCH_FAST_FORWARDED");
                EXPECT_FALSE(fast_forward.missing_decisions.has_value());
                EXPECT_EQ(git_line(user_path_, {"rev-parse", "HEAD"}), agent_head());
                EXPECT_EQ(git_line(user_path_, {"log", "-1", "--format=%s"}), "Add feature");

                // The agent leaves its next change uncommitted: the user is asked first.
                chat(
                    id, "Start on the next part",
                    Json::array(
                        {reply(Json::array({tool_use(
                             "toolu_wip", "Write", {{"file_path", "/code/wip.txt"}, {"content", "wip\n"}})})),
                         reply(Json::array({text("Started.")}))}));
                if (HasFatalFailure()) return;
                const std::string user_head = git_line(user_path_, {"rev-parse", "HEAD"});
                const auto asked = to_local(id);
                EXPECT_FALSE(asked.success);
                ASSERT_TRUE(asked.missing_decisions.has_value());
                EXPECT_EQ(asked.missing_decisions->at(0).id, "TASK_HAS_UNCOMMITTED_CHANGES");
                EXPECT_EQ(asked.missing_decisions->at(0).detailed_context_title, "1 untracked file");
                EXPECT_EQ(asked.notices.value().back().message, "Agent repository has uncommitted changes.");

                const std::string decision = "TASK_HAS_UNCOMMITTED_CHANGES";
                const auto no_message = to_local(id, {{.decision_id = decision, .choice = "Commit & Merge"}});
                EXPECT_FALSE(no_message.success);
                EXPECT_EQ(no_message.reached_operation_or_failure_label, "COMMIT_MESSAGE_MISSING");
                EXPECT_EQ(agent_line("git status --porcelain"), "?? wip.txt");
                EXPECT_EQ(git_line(user_path_, {"rev-parse", "HEAD"}), user_head);

                // With a message the agent commits everything on its branch, and the user's main follows.
                const auto committed = to_local(id, {{.decision_id = decision,
                                                      .choice = "Commit & Merge",
                                                      .commit_message = "Save the agent's work"}});
                EXPECT_TRUE(committed.success);
                EXPECT_EQ(committed.reached_operation_or_failure_label, "LOCAL_BRANCH_FAST_FORWARDED");
                ASSERT_EQ(committed.notices.value().size(), 2U);
                EXPECT_EQ(committed.notices->at(0).message,
                          "Successfully committed changes in Agent's repository");
                EXPECT_EQ(committed.notices->at(0).details, "Commit message: Save the agent's work");
                EXPECT_EQ(agent_line("git status --porcelain"), "");
                EXPECT_EQ(git_line(user_path_, {"rev-parse", "HEAD"}), agent_head());
                EXPECT_EQ(git_line(user_path_, {"log", "-1", "--format=%s"}), "Save the agent's work");
                std::vector<AnyMessage> live;
                while (auto message = published.queue().get_nowait()) live.push_back(std::move(*message));
                const auto requests = all_of<GitCommitAndPushUserMessage>(live);
                ASSERT_EQ(requests.size(), 1U);
                EXPECT_EQ(requests[0].commit_message, "Save the agent's work");
                EXPECT_FALSE(requests[0].is_pushing);
                // The agent's own commit command signs it.
                EXPECT_EQ(git_line(user_path_, {"log", "-1", "--format=%(trailers)"}), kCoAuthorTrailer);
                EXPECT_EQ(test::read_file(user_path_ / "wip.txt"), "wip\n");
            };
            const std::exception_ptr failed = test::failure_of(rows);
            EXPECT_FALSE(failed) << test::failure_text(failed);
            send(id, StopAgentUserMessage{});
            const std::exception_ptr ended = test::failure_of([&] { running.get(); });
            EXPECT_TRUE(exception_cast<AgentPaused>(ended)) << test::failure_text(ended);
        });
    });
}

}  // namespace drovanel::web::manual_merge_end_to_end_itest
