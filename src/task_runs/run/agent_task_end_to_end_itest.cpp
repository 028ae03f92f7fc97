// A task on real pieces: the data model on SQLite and PostgreSQL, the git repository service over a
// real repository, the spawner of LocalThreadTaskService dispatching through run_task, and the
// environment service on the real engine with the test base image and the tests' control plane. With
// the demo agent, one container carries the whole life of a task: a chat answered with its stored
// response, artifact file and snapshot, an archive, an unarchive that resumes in the same container, a
// snapshot over the size limit that restarts the task in a new container, and a last archive. With
// the real Claude Code program, on the configuration and project services of the user's machine and
// the checks on, two chats are answered in turn.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/user_config_file.hpp"
#include "core/processes/running_process.hpp"
#include "database/database_urls.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/config_service/local_config_service.hpp"
#include "services/data_model_service/sql_data_model_service.hpp"
#include "services/environment/default_environment_service.hpp"
#include "services/environment/provider_factories.hpp"
#include "services/git_repo/default_git_repo_service.hpp"
#include "services/project/default_project_service.hpp"
#include "task_runs/dispatch/run_task.hpp"
#include "task_runs/spawner/concurrent_task_service.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/database_backends.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/engine_environment_service.hpp"
#include "test_support/engine_runs.hpp"
#include "test_support/fake_task_services.hpp"
#include "test_support/files.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/model_stand_in.hpp"
#include "test_support/recording_posthog.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel::agent_task_end_to_end_itest {

using namespace std::chrono_literals;

const OrganizationReference kOrganization("org-e2e");
const UserReference kUser("user-e2e");

using test::all_of;
using test::response_texts;

// The names of the run's own analytics events for `task_id`, in the order they were emitted.
std::vector<std::string> run_events(const test::RecordingPosthog& posthog, const TaskID& task_id) {
    static const std::set<std::string> kRunEvents{
        "agent_task_environment_setup_finished", "agent_task_git_setup_finalized",
        "agent_task_running_in_environment", "agent_task_received_first_token_from_agent"};
    std::vector<std::string> names;
    for (const auto& event : posthog.events()) {
        if (!kRunEvents.contains(event.event)) continue;
        EXPECT_EQ(event.properties.value("task_id", ""), task_id.str()) << event.event;
        EXPECT_EQ(event.properties.value("component", ""), "agent_task") << event.event;
        names.push_back(event.event);
    }
    return names;
}

class AgentTaskEndToEndTest : public test::EngineRunTest {
  protected:
    void SetUp() override {
        test::EngineRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        settings_.TESTING.CONTAINER_PREFIX = prefix_;
        settings_.LOG_PATH = (folder_.path() / "logs").string();
        // The checks have tests of their own on the engine; only the Claude Code task runs them here.
        settings_.IS_CHECKS_ENABLED = false;
        test::init_repo(repo_);
        test::commit_container_definition(repo_, test::test_base_image());
        set_user_config_instance(
            UserConfig{.user_email = "", .anonymous_access_token = Secret("access-token")});

        data_model_ = std::make_shared<SQLDataModelService>(database::create_new_engine(url()),
                                                            std::make_shared<ConcurrencyGroup>("data_model"));
        git_repo_ = std::make_shared<DefaultGitRepoService>(std::make_shared<ConcurrencyGroup>("git_repo"));
        make_services();
    }

    // The environment and task services over the current settings.
    void make_services() {
        environment_service_ = test::make_engine_environment_service(settings_);
        task_service_ = make_task_service();
    }

    // The configuration and project services of the user's machine, over files in the test's folder,
    // in place of the stand-ins.
    void use_local_configuration_and_projects() {
        local_config_ = std::make_shared<LocalConfigService>(
            std::make_shared<ConcurrencyGroup>("config"),
            LocalConfigServiceOptions{.secret_file_path = folder_.path() / "data" / ".env",
                                      .credentials_file_path = folder_.path() / "data" / "credentials.json",
                                      .user_config_path = folder_.path() / "data" / "config.toml",
                                      .home_folder = folder_.path() / "home",
                                      .endpoints = AnthropicOauthEndpoints::at("http://127.0.0.1:9")});
        local_projects_ = std::make_shared<DefaultProjectService>(
            std::make_shared<ConcurrencyGroup>("project"), settings_, data_model_, local_config_, git_repo_,
            DefaultProjectServiceOptions{.data_folder = folder_.path() / "data"});
        config_service_ = local_config_;
        project_service_ = local_projects_;
        make_services();
    }

    std::shared_ptr<LocalThreadTaskService> make_task_service() {
        return std::make_shared<LocalThreadTaskService>(
            std::make_shared<ConcurrencyGroup>("task_service"), settings_, environment_service_, data_model_,
            config_service_, git_repo_, project_service_, folder_.path() / "task_sync", run_task,
            ConcurrentTaskServiceOptions{.idle_wait = Seconds{1.0}});
    }

    void TearDown() override {
        set_user_config_instance(std::nullopt);
        test::EngineRunTest::TearDown();
    }

    // The project stored and active, the periodic tasks recorded as just run, then `body` with every
    // service started.
    void with_services(const std::function<void(const Project&)>& body) {
        with_services_but_tasks([&](const Project& project) { task_service_->run([&] { body(project); }); });
    }

    // The same, the task service left to the body.
    void with_services_but_tasks(const std::function<void(const Project&)>& body) {
        git_repo_->concurrency_group().run([&] {
            data_model_->run([&] {
                if (!local_projects_) return with_project(body);
                local_config_->run([&] { local_projects_->run([&] { with_project(body); }); });
            });
        });
    }

    // The project of the repository stored and active, then `body` with the environment service
    // started.
    void with_project(const std::function<void(const Project&)>& body) {
        const Project project = data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            Project stored;
            if (local_projects_) {
                stored = local_projects_->initialize_project(repo_, kOrganization, t);
            } else {
                stored.organization_reference = kOrganization;
                stored.name = "e2e";
                stored.user_git_repo_url = "file://" + repo_.string();
                stored = t.upsert_project(stored);
            }
            for (TaskInputTypes input :
                 {TaskInputTypes(CleanupImagesInputsV1{}), TaskInputTypes(CacheReposInputsV1{})}) {
                Task periodic;
                periodic.organization_reference = kOrganization;
                periodic.user_reference = kUser;
                periodic.project_id = stored.object_id;
                periodic.input_data = input;
                periodic.outcome = TaskState::SUCCEEDED;
                t.upsert_task(periodic);
            }
            return stored;
        });
        if (local_projects_) {
            local_projects_->activate_project(project);
        } else {
            const std::lock_guard lock(projects_->mutex);
            projects_->active_projects = {project};
        }
        environment_service_->run([&] { body(project); });
    }

    Task create_task(const Project& project, AgentTaskInputsV1 inputs) {
        Task task;
        task.organization_reference = kOrganization;
        task.user_reference = kUser;
        task.project_id = project.object_id;
        task.input_data = std::move(inputs);
        return data_model_->run_transaction(
            RequestID(), [&](DataModelTransaction& t) { return task_service_->create_task(task, t); });
    }

    void send(const TaskID& task_id, const AnyMessage& message) {
        data_model_->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            task_service_->create_message(message, task_id, t);
        });
    }

    void set_archived(const TaskID& task_id, bool is_archived) {
        data_model_->run_transaction(RequestID(), [&](DataModelTransaction& t) {
            task_service_->set_archived(task_id, is_archived, t);
        });
    }

    std::vector<AnyMessage> stored(const TaskID& task_id) {
        return data_model_->run_task_transaction([&](TaskAndDataModelTransaction& t) {
            return task_service_->get_saved_messages_for_task(task_id, t);
        });
    }

    Task task_row(const TaskID& task_id) override {
        return *data_model_->run_task_transaction(
            [&](TaskAndDataModelTransaction& t) { return t.get_task(task_id); });
    }

    AgentTaskInputsV1 hello_inputs() const {
        return AgentTaskInputsV1{
            .agent_config = HelloAgentConfig{},
            .image_config =
                LocalDevcontainerImageConfig{.devcontainer_json_path =
                                                 (repo_ / ".devcontainer" / "devcontainer.json").string()},
            .environment_config = LocalDockerEnvironmentConfig{},
            .git_hash = test::git_line(repo_, {"rev-parse", "HEAD"}),
            .initial_branch = "main",
            .is_git_state_clean = true,
        };
    }

    test::TempDir folder_;
    std::filesystem::path repo_ = folder_.path() / "user repo";
    DrovanelSettings settings_;
    std::shared_ptr<SQLDataModelService> data_model_;
    std::shared_ptr<DefaultGitRepoService> git_repo_;
    std::shared_ptr<DefaultEnvironmentService> environment_service_;
    std::shared_ptr<test::FakeConfigService> config_ = std::make_shared<test::FakeConfigService>();
    std::shared_ptr<test::FakeProjectService> projects_ = std::make_shared<test::FakeProjectService>();
    std::shared_ptr<LocalConfigService> local_config_;
    std::shared_ptr<DefaultProjectService> local_projects_;
    std::shared_ptr<ConfigService> config_service_ = config_;
    std::shared_ptr<ProjectService> project_service_ = projects_;
    std::shared_ptr<LocalThreadTaskService> task_service_;
};

TEST_P(AgentTaskEndToEndTest, TheDemoAgentAnswersIsArchivedAndResumesInItsContainer) {
    const test::RecordingPosthog posthog;
    with_services([&](const Project& project) {
        const Task task = create_task(project, hello_inputs());
        const TaskID& id = task.object_id;
        auto subscription = task_service_->subscribe_to_task(id);
        send(id, ChatInputUserMessage{.text = "hello world"});

        // The answer is stored, its artifact file written under TASK_SYNC_DIR, the settled turn
        // snapshotted into an image that became the task's. The first turn builds the task's image
        // too, which a loaded engine has been seen to take minutes over.
        ASSERT_TRUE(
            test::wait_until([&] { return !all_of<AgentSnapshotRunnerMessage>(stored(id)).empty(); }, 360s))
            << "no snapshot";
        std::vector<AnyMessage> messages = stored(id);
        EXPECT_EQ(response_texts(messages), std::vector<std::string>{"hello world"});
        EXPECT_EQ(all_of<RequestSuccessAgentMessage>(messages).size(), 1u);
        const auto snapshots = all_of<AgentSnapshotRunnerMessage>(messages);
        ASSERT_TRUE(snapshots[0].image);
        EXPECT_TRUE(snapshots[0].is_settled);
        const AgentTaskStateV1 first_state = state_of(id);
        EXPECT_EQ(first_state.image, snapshots[0].image);
        ASSERT_TRUE(first_state.environment_id);
        const std::string artifact_url = task_service_->get_artifact_file_url(id, "probe");
        const std::filesystem::path artifact_folder =
            std::filesystem::path(artifact_url.substr(std::string_view("file://").size())).parent_path();
        ASSERT_TRUE(artifact_folder.string().starts_with(task_service_->task_sync_dir().string()));
        std::vector<std::string> artifact_texts;
        for (const auto& entry : std::filesystem::directory_iterator(artifact_folder)) {
            if (entry.path().filename().string().starts_with("hello_output_"))
                artifact_texts.push_back(test::read_file(entry.path()));
        }
        EXPECT_EQ(artifact_texts, std::vector<std::string>{"hello world"});
        const std::vector<std::string> one_run{
            "agent_task_environment_setup_finished", "agent_task_git_setup_finalized",
            "agent_task_running_in_environment", "agent_task_received_first_token_from_agent"};
        EXPECT_EQ(run_events(posthog, id), one_run);

        // Archiving stops the agent, which exits 5: the task ends ARCHIVED.
        set_archived(id, true);
        ASSERT_TRUE(test::wait_until([&] { return task_row(id).outcome == TaskState::ARCHIVED; }, 60s));

        // Unarchived, it resumes in the same container and answers the next chat.
        set_archived(id, false);
        send(id, ChatInputUserMessage{.text = "again"});
        ASSERT_TRUE(test::wait_until(
            [&] { return all_of<AgentSnapshotRunnerMessage>(stored(id)).size() == 2; }, 180s));
        messages = stored(id);
        EXPECT_EQ(response_texts(messages), (std::vector<std::string>{"hello world", "again"}));
        EXPECT_EQ(state_of(id).environment_id, first_state.environment_id);

        // A snapshot over the user's size limit: the user is told, the container is destroyed, and the
        // handler runs again in a new container made from the recorded image.
        {
            const std::lock_guard lock(config_->mutex);
            config_->max_snapshot_size_bytes = 1;
        }
        test::LogCapture capture;
        send(id, ChatInputUserMessage{.text = "big"});
        ASSERT_TRUE(wait_for(id, [&] {
            const AgentTaskStateV1 state = state_of(id);
            return state.environment_id && state.environment_id != first_state.environment_id;
        }));
        EXPECT_TRUE(capture.wait_for_message(
            "Retrying run_agent_task_v1 in 0.10 seconds, attempt 1 due to required environment restart: "
            "EnvironmentRestartRequired",
            0ms));
        std::vector<std::string> restart_texts;
        while (const auto published = subscription.queue().get_nowait()) {
            if (const auto* restarted = published->get_if<EnvironmentRestartedRunnerMessage>())
                restart_texts.push_back(restarted->message);
        }
        ASSERT_EQ(restart_texts.size(), 1u);
        EXPECT_TRUE(restart_texts[0].starts_with("Restarting because ")) << restart_texts[0];
        EXPECT_NE(run_blocking({"docker", "inspect", *first_state.environment_id},
                               {.is_checked = false, .timeout = Seconds{60.0}})
                      .returncode,
                  0);
        {
            const std::lock_guard lock(config_->mutex);
            config_->max_snapshot_size_bytes = UserConfig{}.max_snapshot_size_bytes;
        }
        send(id, ChatInputUserMessage{.text = "after the restart"});
        ASSERT_TRUE(wait_for(id, [&] { return all_of<AgentSnapshotRunnerMessage>(stored(id)).size() == 4; }));
        EXPECT_EQ(response_texts(stored(id)),
                  (std::vector<std::string>{"hello world", "again", "big", "after the restart"}));

        set_archived(id, true);
        ASSERT_TRUE(test::wait_until([&] { return task_row(id).outcome == TaskState::ARCHIVED; }, 60s));
        EXPECT_TRUE(all_of<AgentCrashedRunnerMessage>(stored(id)).empty());
        EXPECT_TRUE(all_of<UnexpectedErrorRunnerMessage>(stored(id)).empty());
        // Every run emits its events once: the first, the unarchived one and the restarted one.
        std::vector<std::string> three_runs;
        for (int run = 0; run < 3; ++run) three_runs.insert(three_runs.end(), one_run.begin(), one_run.end());
        EXPECT_EQ(run_events(posthog, id), three_runs);
    });
}

// The server stops in the middle of a turn: the task is queued again, and a new task service over the
// same database runs it again, sending the unfinished chat once more, up to its settled snapshot.
TEST_P(AgentTaskEndToEndTest, ANewServiceResumesATaskStoppedMidTurn) {
    with_services_but_tasks([&](const Project& project) {
        AgentTaskInputsV1 inputs = hello_inputs();
        // A turn that lasts: the chat's text is the seconds it sleeps.
        inputs.agent_config = HelloAgentConfig{.command = "sleep"};
        Task task;
        ChatInputUserMessage chat;
        chat.text = "3";
        const auto starts = [&] {
            std::size_t count = 0;
            for (const auto& started : all_of<RequestStartedAgentMessage>(stored(task.object_id)))
                count += started.request_id == chat.message_id ? 1 : 0;
            return count;
        };
        task_service_->run([&] {
            task = create_task(project, inputs);
            send(task.object_id, chat);
            ASSERT_TRUE(wait_for(task.object_id, [&] { return starts() == 1; }));
        });
        EXPECT_EQ(task_row(task.object_id).outcome, TaskState::QUEUED);

        task_service_ = make_task_service();
        task_service_->run([&] {
            ASSERT_TRUE(wait_for(task.object_id, [&] {
                return state_of(task.object_id).last_processed_message_id == chat.message_id;
            }));
            EXPECT_EQ(starts(), 2u);
            const auto snapshots = all_of<AgentSnapshotRunnerMessage>(stored(task.object_id));
            ASSERT_FALSE(snapshots.empty());
            EXPECT_EQ(snapshots.back().for_user_message_id, chat.message_id);
            EXPECT_TRUE(snapshots.back().is_settled);
            set_archived(task.object_id, true);
            ASSERT_TRUE(test::wait_until(
                [&] { return task_row(task.object_id).outcome == TaskState::ARCHIVED; }, 60s));
        });
    });
}

// The real Claude Code program in the integration-test mode, its model the control plane's proxy
// replaying the task's recorded replies, on the configuration and project services of the user's
// machine, the checks on with the repository's own checks file: the set-up copies the repository onto
// the task's branch, and two chats are answered in turn, the second pushed only once the first has
// completed and been snapshotted.
TEST_P(AgentTaskEndToEndTest, ClaudeCodeAnswersTwoChatsInTurnOnTheUsersServices) {
    using Json = nlohmann::ordered_json;
    using namespace test::stand_in;
    ASSERT_FALSE(test::test_agents_image().empty()) << "DROVANEL_TEST_AGENTS_IMAGE is unset";
    test::write_text(repo_ / ".drovanel" / "checks.toml",
                     "[quick]\ncommand = \"true\"\ntrigger = \"AGENT_MESSAGE\"\n");
    test::commit_container_definition(repo_, test::test_agents_image(), "agents image and checks");
    // The first answer waits for this file in the container, so that the second chat comes mid-turn.
    const std::string release = "/tmp/release-first";
    Json held = reply(Json::array({text("First answer.")}));
    held["hold_until"] = release;
    const std::filesystem::path replies = folder_.path() / "replies";
    test::write_text(
        replies / "task_0.llm_cache_db",
        Json{{"replies", Json::array({held, reply(Json::array({text("Second answer.")}))})}}.dump());
    settings_.IS_CHECKS_ENABLED = true;
    settings_.TESTING.INTEGRATION_ENABLED = true;
    settings_.TESTING.SNAPSHOT_PATH = replies.string();
    // No gateway: the project service asks nothing of the network.
    settings_.TELVO_GATEWAY_BASE_URL = "";
    use_local_configuration_and_projects();

    with_services([&](const Project& project) {
        test::use_model_stand_in_for_claude_code(*local_config_);
        AgentTaskInputsV1 inputs = hello_inputs();
        inputs.agent_config = ClaudeCodeSDKAgentConfig{};
        const Task task = create_task(project, inputs);
        const TaskID& id = task.object_id;
        auto published = task_service_->subscribe_to_task(id);
        ChatInputUserMessage first;
        first.text = "Say the first thing";
        send(id, first);

        const std::optional<std::string> asked = wait_for_model_request(id, *first.text);
        ASSERT_TRUE(asked) << "the model was not asked";
        const std::string container = *asked;
        ChatInputUserMessage second;
        second.text = "Say the second thing";
        send(id, second);
        test::run_in_container(container, "touch " + release);
        ASSERT_TRUE(wait_for(id, [&] { return all_of<AgentSnapshotRunnerMessage>(stored(id)).size() == 2; }));

        const std::vector<AnyMessage> messages = stored(id);
        EXPECT_EQ(response_texts(messages), (std::vector<std::string>{"First answer.", "Second answer."}));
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
        const AgentTaskStateV1 state = state_of(id);
        EXPECT_EQ(state.image, snapshots[1].image);

        // The set-up copied the repository at the task's commit onto the task's branch.
        ASSERT_TRUE(state.branch_name);
        EXPECT_EQ(test::run_in_container(container, "cd /code && git rev-parse --abbrev-ref HEAD"),
                  *state.branch_name + "\n");
        EXPECT_EQ(
            test::run_in_container(container, "cd /code && git merge-base --is-ancestor " + inputs.git_hash +
                                                  " HEAD && cat .drovanel/checks.toml"),
            test::read_file(repo_ / ".drovanel" / "checks.toml"));

        std::vector<AnyMessage> live;
        while (auto message = published.queue().get_nowait()) live.push_back(std::move(*message));
        const auto defined = all_of<ChecksDefinedRunnerMessage>(live);
        ASSERT_FALSE(defined.empty());
        EXPECT_EQ(defined[0].user_message_id, first.message_id);
        EXPECT_TRUE(defined[0].check_by_name.contains("quick"));

        for (const char* name : {"DIFF", "USAGE"}) {
            SCOPED_TRACE(name);
            const std::string url = task_service_->get_artifact_file_url(id, name);
            const std::filesystem::path path = url.substr(std::string_view("file://").size());
            EXPECT_TRUE(path.string().starts_with(task_service_->task_sync_dir().string())) << path;
            EXPECT_TRUE(std::filesystem::exists(path)) << path;
        }

        set_archived(id, true);
        ASSERT_TRUE(test::wait_until([&] { return task_row(id).outcome == TaskState::ARCHIVED; }, 60s));
        EXPECT_TRUE(all_of<AgentCrashedRunnerMessage>(stored(id)).empty());
        EXPECT_TRUE(all_of<UnexpectedErrorRunnerMessage>(stored(id)).empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Backends, AgentTaskEndToEndTest, test::kConcurrentDatabaseBackends,
                         test::database_backend_name);

}  // namespace drovanel::agent_task_end_to_end_itest
