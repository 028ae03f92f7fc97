// An agent task's set-up over the real services: the waits on the live subscription, and on the
// real engine a container made through the environment service with the repository copied in by
// rsync over ssh, reused by the next run, and destroyed when its copy fails.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
#include "services/task_service/base_task_service.hpp"
#include "services/task_service/task_errors.hpp"
#include "task_runs/setup/agent_task_setup.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/engine_environment_service.hpp"
#include "test_support/engine_runs.hpp"
#include "test_support/failures.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/host_folder_environment.hpp"
#include "test_support/task_services.hpp"
#include "test_support/temp_dir.hpp"

namespace drovanel::agent_task_setup_itest {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const OrganizationReference kOrganization("org-setup");
const UserReference kUser("user-setup");

std::vector<AnyMessage> drain(TaskMessageQueue& queue) {
    std::vector<AnyMessage> items;
    while (auto item = queue.get_nowait()) items.push_back(std::move(*item));
    return items;
}

class AgentTaskSetupTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        test::isolate_git_config();
        // The set-up writes the git identity with --global, which in a folder environment is this
        // process's: a file of its own, never /dev/null (git would rename its lock file onto it).
        const std::filesystem::path global_config = test::use_temporary_data_folder() / "gitconfig";
        test::write_text(global_config, "");
        ::setenv("GIT_CONFIG_GLOBAL", global_config.c_str(), 1);
    }

    void SetUp() override {
        test::init_repo(repo_);
        git_group_ = std::make_shared<ConcurrencyGroup>("git_repo");
        git_repo_ = std::make_shared<DefaultGitRepoService>(git_group_);
    }

    void make_task_service(std::shared_ptr<EnvironmentService> environment_service = nullptr) {
        run_services_.emplace(folder_.path(),
                              ServiceCollectionForTask{.settings = settings_,
                                                       .environment_service = environment_service,
                                                       .config_service = config_,
                                                       .git_repo_service = git_repo_,
                                                       .project_service = projects_});
        data_model_ = run_services_->data_model;
        task_service_ = run_services_->task_service;
        services_ = run_services_->for_task;
    }

    void run(const std::function<void()>& body) {
        git_group_->run([&] { run_services_->run(body); });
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
    std::optional<test::TaskServices<>> run_services_;
    std::shared_ptr<test::RunnerlessTaskService> task_service_;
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
        // Before the group: a run that does not pause outlives the wait below until the group ends it.
        std::promise<std::exception_ptr> outcome;
        std::future<std::exception_ptr> failure = outcome.get_future();
        // Sent once the run waits, so it reaches the queue as new.
        bool is_stop_sent = false;
        const SetupLimits limits{.message_poll = Seconds{0.05}, .on_queue_wait = [&] {
                                     if (std::exchange(is_stop_sent, true)) return;
                                     send(waiting, StopAgentUserMessage{});
                                 }};
        ConcurrencyGroup group("runner");
        group.run([&] {
            auto runner = group.start_new_thread(
                [&] {
                    outcome.set_value(test::failure_of([&] {
                        message_queue_context(
                            waiting, AgentTaskStateV1{}, services_, group,
                            [](MessageQueueSetup&) { FAIL() << "no chat was sent"; }, limits);
                    }));
                },
                {.name = "waiting runner"});
            // The stop, not the group's end, must have ended the run.
            ASSERT_EQ(failure.wait_for(10s), std::future_status::ready);
            runner->join();
        });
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

// Deleted or archived after the spawner started it but before its runner subscribed: the stop sent
// then comes back among the replayed messages, which a run ignores, yet the run never begins.
TEST_F(AgentTaskSetupTest, ATaskDeletedOrArchivedBeforeItsRunnerSubscribedNeverRuns) {
    struct Case {
        const char* name;
        std::function<void(BaseTaskService&, const TaskID&, DataModelTransaction&)> end;
    };
    const std::vector<Case> cases = {
        {"deleted", [](BaseTaskService& service, const TaskID& id,
                       DataModelTransaction& t) { service.delete_task(id, t); }},
        {"archived", [](BaseTaskService& service, const TaskID& id,
                        DataModelTransaction& t) { service.set_archived(id, true, t); }},
    };
    make_task_service();
    run([&] {
        const Project project = store_project();
        for (const Case& row : cases) {
            SCOPED_TRACE(row.name);
            Task task = store_task(project, AgentTaskInputsV1{});
            send(task, chat("the request"));
            task = data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
                return t.upsert_task(with(task, &Task::outcome, TaskState::RUNNING));
            });
            data_model_->run_transaction(
                RequestID(), [&](DataModelTransaction& t) { row.end(*task_service_, task.object_id, t); });
            bool has_run = false;
            ConcurrencyGroup("runner").run([&](ConcurrencyGroup& runner) {
                const std::exception_ptr failure = test::failure_of([&] {
                    message_queue_context(task, AgentTaskStateV1{}, services_, runner,
                                          [&](MessageQueueSetup&) { has_run = true; });
                });
                EXPECT_TRUE(exception_cast<UserPausedTaskError>(failure) != nullptr)
                    << test::failure_text(failure);
            });
            EXPECT_FALSE(has_run);
        }
    });
}

// A forked task waits for its fork record, then takes the first chat message after it, which may
// come later than the record.
TEST_F(AgentTaskSetupTest, AForkedTaskWaitsForItsForkRecordAndTheChatAfterIt) {
    make_task_service();
    run([&] {
        const Project project = store_project();
        const Task parent = store_task(project, AgentTaskInputsV1{});
        Task child;
        child.organization_reference = kOrganization;
        child.user_reference = kUser;
        child.project_id = project.object_id;
        child.parent_task_id = parent.object_id;
        child.input_data = AgentTaskInputsV1{};
        child = data_model_->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return task_service_->create_task(child, t); });
        send(child, chat("the parent's request"));

        std::promise<std::pair<std::string, bool>> answer;
        // The record comes while the run waits for it, the child's request while it waits after it.
        int waits = 0;
        const SetupLimits limits{.message_poll = Seconds{0.05}, .on_queue_wait = [&] {
                                     ++waits;
                                     if (waits == 1) {
                                         ForkAgentSystemMessage fork;
                                         fork.parent_task_id = parent.object_id;
                                         fork.child_task_id = child.object_id;
                                         send(child, fork);
                                     } else if (waits == 2) {
                                         send(child, chat("the child's request"));
                                     }
                                 }};
        ConcurrencyGroup("runner").run([&](ConcurrencyGroup& group) {
            auto runner = group.start_new_thread(
                [&] {
                    message_queue_context(
                        child, AgentTaskStateV1{}, services_, group,
                        [&](MessageQueueSetup& setup) {
                            answer.set_value(
                                {setup.initial_message.text.value_or(""), setup.fork_record.has_value()});
                        },
                        limits);
                },
                {.name = "forked runner"});
            runner->join(Seconds{10.0});
        });
        auto result = answer.get_future();
        ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(result.get(), std::make_pair(std::string("the child's request"), true));
    });
}

// The branch settled in a folder environment: a title thread still running after the wait gives
// the prompt as title and a slug; one that left nothing fails; the user's identity is used when
// configured; a branch the workspace already has is checked out instead of failing the set-up.
TEST_F(AgentTaskSetupTest, TheBranchIsSettledWhateverTheTitleThreadAndTheWorkspaceHold) {
    make_task_service();
    config_->user_email = "ada@example.com";
    config_->user_git_username = "Ada";
    run([&] {
        const Project project = store_project();
        const std::string git_hash = test::git_line(repo_, {"rev-parse", "HEAD"});
        const AgentTaskInputsV1 inputs{
            .git_hash = git_hash, .initial_branch = "main", .is_git_state_clean = false};
        const Task task = store_task(project, inputs);
        ConcurrencyGroup("runner").run([&](ConcurrencyGroup& group) {
            const auto environment = test::make_host_folder_environment(group);
            const std::filesystem::path workspace = environment->to_host_path("/code");
            std::filesystem::remove_all(workspace);
            test::git(folder_.path(), {"clone", "-q", repo_.string(), workspace.string()});
            test::git(workspace, {"branch", "drovanel/made-in-workspace"});
            const auto git_in_workspace = [&](const std::vector<std::string>& arguments) {
                return test::git_line(workspace, arguments);
            };
            const ChatInputUserMessage prompt = chat("Make the parser faster");

            struct Case {
                std::string name;
                // What the finished thread left; none: the thread is still running.
                std::optional<TitleAndBranchHolder> holder;
                std::string expected_title;   // empty: the set-up fails
                std::string expected_branch;  // empty: a slug
            };
            const std::vector<Case> cases{
                {"still running after the wait", std::nullopt, "Make the parser faster", ""},
                {"the branch exists only in the workspace",
                 TitleAndBranchHolder{{"Made", "drovanel/made-in-workspace"}}, "Made",
                 "drovanel/made-in-workspace"},
                {"the thread left nothing", TitleAndBranchHolder{}, "", ""},
            };
            for (const auto& row : cases) {
                SCOPED_TRACE(row.name);
                Event release;
                BranchPrediction prediction;
                prediction.cancel_event = ShutdownEvent::from_parent(group.shutdown_event());
                if (row.holder) *prediction.holder = *row.holder;
                prediction.thread = group.start_new_thread(
                    [&release, is_running = !row.holder] {
                        if (is_running) release.wait(Seconds{30.0});
                    },
                    {.name = "title"});
                AgentTaskStateV1 settled;
                const std::exception_ptr failure = test::failure_of([&] {
                    settled = finalize_git_setup(task, AgentTaskStateV1{}, *environment, std::nullopt,
                                                 prediction, prompt, project, inputs, services_,
                                                 SetupLimits{.title_wait = Seconds{0.2}});
                });
                EXPECT_TRUE(prediction.cancel_event->is_set() || row.holder);
                release.set();
                prediction.thread->join();
                if (row.expected_title.empty()) {
                    EXPECT_EQ(test::failure_text(failure), "The title thread left no title and branch");
                    continue;
                }
                ASSERT_EQ(failure, nullptr) << test::failure_text(failure);
                EXPECT_EQ(settled.title, row.expected_title);
                ASSERT_TRUE(settled.branch_name);
                if (row.expected_branch.empty()) {
                    EXPECT_THAT(*settled.branch_name, MatchesRegex("drovanel/[a-z]+-[a-z]+-[a-z]+"));
                } else {
                    EXPECT_EQ(*settled.branch_name, row.expected_branch);
                }
                EXPECT_EQ(test::git_line(repo_, {"rev-parse", "refs/heads/" + *settled.branch_name}),
                          git_hash);
                EXPECT_EQ(git_in_workspace({"rev-parse", "--abbrev-ref", "HEAD"}), *settled.branch_name);
                const auto stored = data_model_->run_task_transaction(
                    [&](TaskAndDataModelTransaction& t) { return t.get_task(task.object_id); });
                EXPECT_EQ(std::get<AgentTaskStateV1>(*stored->current_state), settled);
            }
            EXPECT_EQ(
                environment->run_process_to_completion({"git", "config", "--global", "user.email"}).stdout,
                "ada@example.com\n");
            EXPECT_EQ(
                environment->run_process_to_completion({"git", "config", "--global", "user.name"}).stdout,
                "Ada\n");
        });
    });
}

class AgentTaskSetupDockerTest : public AgentTaskSetupTest {
  protected:
    static void SetUpTestSuite() {
        AgentTaskSetupTest::SetUpTestSuite();
        test::prepare_task_image_suite();
    }

    void SetUp() override {
        engine_.check();
        if (IsSkipped() || HasFatalFailure()) return;
        AgentTaskSetupTest::SetUp();
        test::use_test_control_plane();
        prefix_ = test::unique_docker_name("drovanel-setup");
        settings_.TESTING.CONTAINER_PREFIX = prefix_;
        test::commit_container_definition(repo_, test::test_base_image());
        environment_service_ = test::make_engine_environment_service(settings_);
        make_task_service(environment_service_);
    }
    void TearDown() override {
        if (!prefix_.empty()) test::remove_docker_leftovers(prefix_);
    }

    void run_with_environment_service(const std::function<void()>& body) {
        environment_service_->run([&] { run(body); });
    }

    test::EngineCheck engine_;
    std::string prefix_;
    std::shared_ptr<DefaultEnvironmentService> environment_service_;
};

std::string in_container(Environment& environment, const std::string& script) {
    return environment.run_process_to_completion({"bash", "-c", script}, {.cwd = "/code"}).stdout;
}

bool container_exists(const std::string& id) {
    return run_blocking({"docker", "inspect", id}, {.is_checked = false, .timeout = Seconds{60.0}})
               .returncode == 0;
}

// A fresh task gets a container whose /code holds HEAD, the tracked change and the untracked file on
// its new branch, which the user's repository has at the task's commit; the next run reuses the
// container without copying; a taken branch name becomes a slug; a copy past its limit is ended and
// its container removed.
TEST_F(AgentTaskSetupDockerTest, AFreshTaskIsCopiedInAndARestartReusesItsEnvironment) {
    // The user's work: two commits, a tracked change and an untracked file.
    test::write_text(repo_ / "src" / "main.c", "int main() { return 0; }\n");
    test::git(repo_, {"add", "."});
    test::git(repo_, {"commit", "-qm", "second"});
    const std::string git_hash = test::git_line(repo_, {"rev-parse", "HEAD"});
    test::write_text(repo_ / "README.md", "hello\nchanged by the user\n");
    test::write_text(repo_ / "notes" / "todo.txt", "untracked\n");

    set_user_config_instance(UserConfig{.user_email = "",
                                        .anonymous_access_token = Secret("access-token-value"),
                                        .anthropic_api_key = Secret("sk-ant-key-value")});
    const AgentTaskInputsV1 inputs{
        .image_config =
            LocalDevcontainerImageConfig{.devcontainer_json_path =
                                             (repo_ / ".devcontainer" / "devcontainer.json").string()},
        .environment_config = LocalDockerEnvironmentConfig{},
        .git_hash = git_hash,
        .initial_branch = "main",
        .is_git_state_clean = false,
    };
    const SetupLimits small{.image_warning = Seconds{0.001},
                            .environment_warning = Seconds{0.001},
                            .copy_warning = Seconds{0.001}};

    run_with_environment_service([&] {
        const Project project = store_project();
        const Task task = store_task(project, inputs);
        const std::filesystem::path export_folder =
            get_drovanel_folder() / "user_repo_copies" / task.object_id.str();
        std::filesystem::create_directories(export_folder);
        git_repo_->open_local_user_git_repo_for_read(
            project, [&](ReadOnlyGitRepo& repo) { repo.export_current_repo_state(export_folder); });
        send(task, chat("Add a feature"));
        auto published = task_service_->subscribe_to_task(task.object_id);

        // The whole set-up, as the handler nests it; `inside` runs in the environment scope.
        const auto set_up = [&](const SetupLimits& limits,
                                const std::function<void(Environment&, AgentTaskStateV1&, BranchPrediction&,
                                                         MessageQueueSetup&)>& inside) {
            const auto [state, loaded_project] = load_initial_task_state(services_, task);
            ConcurrencyGroup("runner").run([&](ConcurrencyGroup& runner) {
                message_queue_context(task, state, services_, runner, [&](MessageQueueSetup& queue) {
                    auto child = runner.make_concurrency_group("run_agent_v1_" + task.object_id.str());
                    child->run([&] {
                        branch_prediction_context(
                            task, state, queue.initial_message, loaded_project, services_, settings_, *child,
                            [&](BranchPrediction& prediction) {
                                environment_setup_context(
                                    loaded_project, task, inputs, state, services_, {}, *child,
                                    [&](Environment& environment, AgentTaskStateV1& updated) {
                                        inside(environment, updated, prediction, queue);
                                    },
                                    limits);
                            });
                    });
                });
            });
        };

        std::string container_id;
        std::string branch;
        set_up(small, [&](Environment& environment, AgentTaskStateV1& state, BranchPrediction& prediction,
                          MessageQueueSetup& queue) {
            container_id = environment.environment_id();
            state = finalize_git_setup(task, state, environment, queue.fork_record, prediction,
                                       queue.initial_message, project, inputs, services_);
            ASSERT_TRUE(state.branch_name);
            branch = *state.branch_name;
            EXPECT_THAT(branch, MatchesRegex("drovanel/[a-z]+-[a-z]+-[a-z]+"));
            EXPECT_EQ(state.task_repo_path, std::filesystem::path("/code"));
            EXPECT_EQ(in_container(environment, "git rev-parse --abbrev-ref HEAD"), branch + "\n");
            EXPECT_EQ(in_container(environment, "git rev-parse HEAD"), git_hash + "\n");
            EXPECT_EQ(environment.read_file("/code/README.md"), "hello\nchanged by the user\n");
            EXPECT_EQ(environment.read_file("/code/notes/todo.txt"), "untracked\n");
            EXPECT_EQ(environment.read_file("/code/src/main.c"), "int main() { return 0; }\n");
            EXPECT_EQ(in_container(environment, "git config --global user.name"), "Drovanel\n");
            EXPECT_EQ(in_container(environment, "git config --global user.email"),
                      std::string(kDefaultGitUserEmail) + "\n");
            EXPECT_TRUE(environment.exists(std::string(kReadyFile)));
            const std::string telemetry =
                environment.read_file("/telvo_addons/state/telemetry_task_info.json");
            EXPECT_THAT(telemetry, HasSubstr(task.object_id.str()));
            EXPECT_THAT(telemetry, Not(HasSubstr("access-token-value")));
            EXPECT_THAT(telemetry, Not(HasSubstr("sk-ant-key-value")));
            // Left for the next run to find: a copy would clean it away.
            environment.write_file("/code/left_by_the_agent.txt", "kept\n");
        });
        EXPECT_EQ(test::git_line(repo_, {"rev-parse", "refs/heads/" + branch}), git_hash);
        EXPECT_TRUE(container_exists(container_id));

        std::vector<std::string> kinds;
        std::vector<std::string> warnings;
        for (const AnyMessage& message : drain(published.queue())) {
            if (message.holds<EnvironmentCreatedRunnerMessage>() ||
                message.holds<EnvironmentStoppedRunnerMessage>())
                kinds.emplace_back(message.object_type());
            if (const auto* warning = message.get_if<WarningRunnerMessage>())
                warnings.push_back(warning->message);
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"EnvironmentCreatedRunnerMessage",
                                                   "EnvironmentStoppedRunnerMessage"}));
        EXPECT_THAT(warnings,
                    ::testing::IsSupersetOf(
                        {"Image creation is taking longer than expected (0.001s)",
                         "Environment creation is taking longer than expected (0.001s)",
                         "Rsyncing in-container repo with user repo is taking longer than expected (0.001s)",
                         "Rsyncing (part 2) in-container repo with user repo is taking longer than "
                         "expected (0.001s)"}));

        // The restart: same container, nothing copied, tools ready at once, the user's refs untouched.
        const std::string refs_before = test::git(repo_, {"for-each-ref"});
        set_up(SetupLimits{}, [&](Environment& environment, AgentTaskStateV1& state,
                                  BranchPrediction& prediction, MessageQueueSetup& queue) {
            EXPECT_EQ(environment.environment_id(), container_id);
            EXPECT_TRUE(environment.exists(std::string(kReadyFile)));
            EXPECT_FALSE(prediction.thread);
            state = finalize_git_setup(task, state, environment, queue.fork_record, prediction,
                                       queue.initial_message, project, inputs, services_);
            EXPECT_EQ(environment.read_file("/code/left_by_the_agent.txt"), "kept\n");

            // A forked task settled earlier, whose snapshot is on its parent's branch, moves to its own.
            AgentTaskStateV1 forked = state;
            forked.branch_name = "drovanel/forked-branch";
            ForkAgentSystemMessage fork;
            fork.child_task_id = task.object_id;
            EXPECT_EQ(finalize_git_setup(task, forked, environment, fork, prediction, queue.initial_message,
                                         project, inputs, services_),
                      forked);
            EXPECT_EQ(in_container(environment, "git rev-parse --abbrev-ref HEAD"),
                      "drovanel/forked-branch\n");
            EXPECT_EQ(test::git(repo_, {"for-each-ref"}), refs_before);

            // A predicted name the user's repository already has becomes a slug.
            BranchPrediction taken;
            taken.cancel_event = ShutdownEvent::from_parent(environment.concurrency_group().shutdown_event());
            taken.holder->emplace_back("Taken", branch);
            taken.thread =
                environment.concurrency_group().start_new_thread([] {}, {.name = "finished title"});
            taken.thread->join();
            const AgentTaskStateV1 renamed =
                finalize_git_setup(task, state, environment, std::nullopt, taken, queue.initial_message,
                                   project, inputs, services_);
            ASSERT_TRUE(renamed.branch_name);
            EXPECT_NE(*renamed.branch_name, branch);
            EXPECT_THAT(*renamed.branch_name, MatchesRegex("drovanel/[a-z]+-[a-z]+-[a-z]+"));
            EXPECT_EQ(test::git_line(repo_, {"rev-parse", "refs/heads/" + *renamed.branch_name}), git_hash);
            EXPECT_EQ(in_container(environment, "git rev-parse --abbrev-ref HEAD"),
                      *renamed.branch_name + "\n");
        });
        EXPECT_TRUE(container_exists(container_id));

        // A new environment whose copy runs past its limit is removed, not left behind.
        data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            Task stored = *t.get_task(task.object_id);
            auto& state = std::get<AgentTaskStateV1>(*stored.current_state);
            state.environment_id.reset();
            state.last_processed_message_id.reset();
            t.upsert_task(stored);
        });
        auto after_failure = task_service_->subscribe_to_task(task.object_id);
        drain(after_failure.queue());
        const std::exception_ptr failure = test::failure_of([&] {
            set_up(SetupLimits{.copy_limit = Seconds{0.001}},
                   [](Environment&, AgentTaskStateV1&, BranchPrediction&, MessageQueueSetup&) {
                       FAIL() << "the copy should have failed";
                   });
        });
        EXPECT_THAT(format_exception(failure), HasSubstr("TimeoutException"));
        std::vector<EnvironmentTypes> created;
        for (const AnyMessage& message : drain(after_failure.queue()))
            if (const auto* m = message.get_if<EnvironmentCreatedRunnerMessage>())
                created.push_back(m->environment);
        EXPECT_TRUE(created.empty());
        // The new container took the task's name from the old one; none of them is left.
        EXPECT_EQ(
            run_blocking({"docker", "ps", "-aq", "--filter", "name=" + prefix_}, {.timeout = Seconds{60.0}})
                .stdout,
            "");
    });
    set_user_config_instance(std::nullopt);
}

}  // namespace drovanel::agent_task_setup_itest
