// The agent wrapper base on the real engine: a container of the test base image with a workspace
// repository on a task branch, driven by a minimal agent kind whose chat requests do nothing (and
// are skipped once removed).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/common/agent_constants.hpp"
#include "agents/wrapper/default_agent_wrapper.hpp"
#include "core/http/http_client.hpp"
#include "core/models/json.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/messages/message_types.hpp"
#include "services/environment/default_environment_service.hpp"
#include "services/environment/provider_factories.hpp"
#include "test_support/agent_container_test.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/data_folder.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/git_repo.hpp"
#include "test_support/recording_posthog.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace default_agent_wrapper_itest_detail {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kTaskBranch = "drovanel/task";

class QuietAgent : public DefaultAgentWrapper {
  public:
    using DefaultAgentWrapper::DefaultAgentWrapper;
    int wait(double /*timeout_seconds*/) override { return poll().value_or(-1); }
    std::map<std::string, Secret> current_secrets() const { return secrets()->copy(); }

  protected:
    bool do_push_message(const AnyMessage& message) override {
        if (!message.holds<ChatInputUserMessage>()) return false;
        if (is_removed(message.base().message_id)) {
            RequestSkippedAgentMessage skipped;
            skipped.request_id = message.base().message_id;
            output_message_queue().put(skipped);
            return true;
        }
        handle_user_message(message, [] {});
        return true;
    }
};

std::vector<std::string> kinds(const std::vector<AnyMessage>& messages) {
    std::vector<std::string> result;
    for (const auto& message : messages) result.emplace_back(message.object_type());
    return result;
}

std::vector<std::string> warnings(const std::vector<AnyMessage>& messages) {
    std::vector<std::string> result;
    for (const auto& message : messages)
        if (const auto* warning = message.get_if<WarningAgentMessage>()) result.push_back(warning->message);
    return result;
}

bool has_diff_artifact(const std::vector<AnyMessage>& messages) {
    for (const auto& message : messages) {
        const auto* updated = message.get_if<UpdatedArtifactAgentMessage>();
        if (updated != nullptr && updated->artifact.name == "DIFF") return true;
    }
    return false;
}

class WrapperOnEngine : public test::AgentContainerTest {
  protected:
    WrapperOnEngine() : AgentContainerTest({.ports = {{"terminal", 80}}, .is_shared_by_suite = true}) {}
    void SetUp() override {
        AgentContainerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The workspace on the task branch, as task set-up leaves it.
        in_container(
            "cd /code && git init -q -b main && git config user.name Tester && "
            "git config user.email tester@example.com && echo base > base.txt && git add . && "
            "git commit -qm base && git checkout -qb " +
            std::string(kTaskBranch));
    }
    std::unique_ptr<QuietAgent> started_agent(const std::map<std::string, Secret>& secrets = {}) {
        auto agent =
            std::make_unique<QuietAgent>(DefaultAgentWrapperFields{.environment = environment(),
                                                                   .task_id = task_id_,
                                                                   .source_branch = "main",
                                                                   .task_branch = std::string(kTaskBranch)});
        agent->start(secrets, [] { return std::optional<AnthropicCredentials>(); });
        return agent;
    }

    std::string in_container(const std::string& script, bool run_as_root = false) {
        return container_->run_script(script, run_as_root, /*is_checked=*/false);
    }

    TaskID task_id_;
};

TEST_F(WrapperOnEngine, RemovalsAndConfigurationPushesLiveInTheEnvironmentAcrossAgents) {
    auto first = started_agent({{"OWN_SECRET", Secret("own")}});
    first->pop_messages();
    const ChatInputUserMessage removed_chat;
    RemoveQueuedMessageUserMessage removal;
    removal.target_message_id = removed_chat.message_id;
    first->push_message(removal);
    auto messages = first->pop_messages();
    ASSERT_THAT(kinds(messages), ElementsAre("RequestStartedAgentMessage", "RemoveQueuedMessageAgentMessage",
                                             "RequestSuccessAgentMessage"));
    EXPECT_EQ(messages[1].get_if<RemoveQueuedMessageAgentMessage>()->removed_message_id,
              removed_chat.message_id);
    EXPECT_EQ(in_container("cat /telvo_addons/state/removed_message_ids"),
              "[\"" + std::string(removed_chat.message_id.suffix()) + "\"]");

    // Pushes that carry nothing write nothing; the project's values are written even when empty.
    first->push_message(SetUserConfigurationDataUserMessage{});
    first->push_message(SetProjectConfigurationDataUserMessage{});
    EXPECT_TRUE(first->pop_messages().empty());
    EXPECT_EQ(in_container("ls -A /home/drovanel /code"),
              "/code:\n.git\nbase.txt\n\n/home/drovanel:\n.ssh\n");
    EXPECT_EQ(in_container("cd /telvo_addons/state && stat -c '%n %a %s' gitlab_token gitlab_project_url"),
              "gitlab_token 600 0\ngitlab_project_url 644 0\n");

    SetUserConfigurationDataUserMessage user_configuration;
    user_configuration.claude_global_settings = json::Json::parse(R"({"theme": "dark"})");
    user_configuration.claude_global_subagents = std::map<std::string, std::string>{
        {"reviewer.md", "reviews"},
        {"team/helper.md", "helps"},
        {"../escape.md", "x"},
        {"/tmp/absolute.md", "x"},
        {"team//empty.md", "x"},
        {"team/../../up.md", "x"},
        {"", "x"},
        {"trailing/", "x"},
    };
    first->push_message(user_configuration);
    EXPECT_EQ(warnings(first->pop_messages()).size(), 6u);
    EXPECT_EQ(in_container("cd /home/drovanel && find . /tmp -name '*.md' -o -name '*.json' | sort"),
              "./.claude/agents/reviewer.md\n./.claude/agents/team/helper.md\n./.claude/settings.json\n");
    EXPECT_EQ(in_container("cat /home/drovanel/.claude/settings.json"), "{\n  \"theme\": \"dark\"\n}");
    EXPECT_EQ(in_container("cat /home/drovanel/.claude/agents/team/helper.md"), "helps");

    SetProjectConfigurationDataUserMessage project_configuration;
    project_configuration.gitlab_token = Secret("glpat-mirror-token");
    project_configuration.gitlab_url = "https://gitlab.example.com/mirror.git";
    project_configuration.claude_workspace_settings = json::Json::parse(R"({"permissions": {"allow": []}})");
    first->push_message(project_configuration);
    EXPECT_TRUE(first->pop_messages().empty());
    EXPECT_EQ(in_container("cd /telvo_addons/state && stat -c '%n %a' gitlab_token && cat gitlab_token"),
              "gitlab_token 600\nglpat-mirror-token");
    EXPECT_EQ(in_container("cat /code/.claude/settings.local.json"),
              "{\n  \"permissions\": {\n    \"allow\": []\n  }\n}");
    // The running agent keeps its secrets; the next start takes the mirror's.
    EXPECT_EQ(first->current_secrets(), (std::map<std::string, Secret>{{"OWN_SECRET", Secret("own")}}));
    first->terminate();

    auto second = started_agent({{"OWN_SECRET", Secret("own")}});
    EXPECT_EQ(second->current_secrets(),
              (std::map<std::string, Secret>{
                  {"GITLAB_PROJECT_URL", Secret("https://gitlab.example.com/mirror.git")},
                  {"GITLAB_TOKEN_FOR_USER_REPOS", Secret("glpat-mirror-token")},
                  {"OWN_SECRET", Secret("own")}}));
    EXPECT_THAT(warnings(second->pop_messages()), Not(Contains(HasSubstr("removed message ids"))));
    second->push_message(removed_chat);
    const ChatInputUserMessage kept_chat;
    second->push_message(kept_chat);
    EXPECT_THAT(kinds(second->pop_messages()),
                ElementsAre("RequestSkippedAgentMessage", "RequestStartedAgentMessage",
                            "RequestSuccessAgentMessage"));
    second->terminate();

    // A file that is no list of ids counts as no removal, with a warning.
    in_container("printf 'not json' > /telvo_addons/state/removed_message_ids");
    auto third = started_agent();
    EXPECT_THAT(warnings(third->pop_messages()),
                Contains(StartsWith("Could not read the removed message ids")));
    third->push_message(removed_chat);
    EXPECT_THAT(kinds(third->pop_messages()),
                ElementsAre("RequestStartedAgentMessage", "RequestSuccessAgentMessage"));
    third->terminate();
}

TEST_F(WrapperOnEngine, GitRequestsCommitLiterallyOnTheTaskBranchAndFailuresOnlyWarn) {
    // The remote as task set-up makes it: pushes go to the branch of the same name.
    in_container(
        "git init -q --bare /tmp/remote.git && cd /code && git remote add drovanel /tmp/remote.git && "
        "git config push.default current");
    auto agent = started_agent();
    agent->pop_messages();

    // On another branch: no commit, the script's refusal in the warning, and a success.
    in_container("cd /code && git checkout -q main && echo change > change.txt");
    GitCommitAndPushUserMessage commit;
    commit.commit_message = "not here";
    commit.is_pushing = true;
    agent->push_message(commit);
    auto messages = agent->pop_messages();
    EXPECT_EQ(kinds(messages).front(), "RequestStartedAgentMessage");
    EXPECT_EQ(kinds(messages).back(), "RequestSuccessAgentMessage");
    EXPECT_TRUE(has_diff_artifact(messages));
    ASSERT_EQ(warnings(messages).size(), 1u);
    EXPECT_THAT(warnings(messages)[0], StartsWith("Failed to run git command ['bash', '-c', "));
    for (const auto& message : messages) {
        if (const auto* warning = message.get_if<WarningAgentMessage>()) {
            ASSERT_TRUE(warning->error.has_value());
            EXPECT_THAT(json::dump_value(*warning->error, {}).dump(),
                        HasSubstr("Error: Current branch is not drovanel/task"));
        }
    }
    EXPECT_EQ(in_container("cd /code && git rev-list --count --all"), "1\n");

    // On the task branch: the message exactly as typed, with the trailer, pushed to the remote.
    in_container("cd /code && git checkout -q " + std::string(kTaskBranch));
    const std::string typed =
        "Say \"hi\" and 'bye' $(touch /tmp/injected) `touch /tmp/injected`\nsecond line";
    commit.commit_message = typed;
    agent->push_message(commit);
    messages = agent->pop_messages();
    EXPECT_THAT(warnings(messages), ElementsAre());
    EXPECT_EQ(kinds(messages).back(), "RequestSuccessAgentMessage");
    EXPECT_EQ(in_container("git --git-dir /tmp/remote.git log -1 --format=%B drovanel/task"),
              typed + "\n\n" + std::string(kCoAuthorTrailer) + "\n\n");
    EXPECT_EQ(in_container("git --git-dir /tmp/remote.git show --name-only --format= drovanel/task"),
              "change.txt\n");
    EXPECT_EQ(in_container("ls /tmp/injected 2>&1 >/dev/null | wc -l"), "1\n");

    // A pull without an upstream fails: a warning, a fresh diff and a success.
    const GitPullUserMessage pull;
    agent->push_message(pull);
    messages = agent->pop_messages();
    EXPECT_THAT(warnings(messages),
                ElementsAre(StartsWith("Failed to run git command ['git', 'pull'] - stderr: ")));
    EXPECT_TRUE(has_diff_artifact(messages));
    EXPECT_THAT(kinds(messages), Contains("RequestSuccessAgentMessage"));

    // A git past its time-out is ended, and the user is told like of any failed git.
    Queue<AnyMessage> queue;
    on_git_user_message(environment(), {"git", "-c", "alias.slow=!sleep 97", "slow"}, "main", queue, task_id_,
                        {.is_retry_safe = false, .timeout = Seconds(1.0)});
    std::vector<AnyMessage> slow;
    while (auto message = queue.get_nowait()) slow.push_back(std::move(*message));
    EXPECT_THAT(warnings(slow),
                ElementsAre(StartsWith("Failed to run git command ['git', '-c', 'alias.slow=!sleep 97', "
                                       "'slow'] - stderr: ")));
    EXPECT_TRUE(has_diff_artifact(slow));
    EXPECT_EQ(in_container("ps -eo args | grep -c '^sleep 97'"), "0\n");
    agent->terminate();
}

// ---- the wrapper on an environment made by the environment service ----

// Records the credentials it is given.
class CredentialedAgent : public QuietAgent {
  public:
    using QuietAgent::QuietAgent;
    std::vector<std::optional<AnthropicCredentials>> loaded;
    std::vector<AnthropicCredentials> initialized_for_testing;

  protected:
    void do_initialize_for_testing(const AnthropicCredentials& anthropic_credentials) override {
        initialized_for_testing.push_back(anthropic_credentials);
    }
    void do_load_credentials(const std::optional<AnthropicCredentials>& anthropic_credentials) override {
        loaded.push_back(anthropic_credentials);
    }
};

class WrapperOnServiceEnvironment : public test::DockerEngineTest {
  protected:
    static void SetUpTestSuite() { test::prepare_task_image_suite(); }

    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::use_test_control_plane();
        prefix_ = test::unique_docker_name("drovanel-wrapper");
        settings_.TESTING.CONTAINER_PREFIX = prefix_;
        test::init_repo(repo_.path() / "repo");
        test::commit_container_definition(repo_.path() / "repo", test::test_base_image());
    }

    void TearDown() override {
        const auto docker = [](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), "docker");
            return run_blocking(arguments, {.is_checked = false, .timeout = Seconds(120.0)}).stdout;
        };
        std::istringstream containers(docker({"ps", "-aq", "--filter", "name=" + prefix_}));
        for (std::string id; std::getline(containers, id);) docker({"rm", "-f", id});
        for (auto image = images_.rbegin(); image != images_.rend(); ++image) docker({"rmi", "-f", *image});
    }

    std::unique_ptr<DefaultEnvironmentService> make_service() {
        return std::make_unique<DefaultEnvironmentService>(
            std::make_shared<ConcurrencyGroup>("environment_service"), settings_, nullptr,
            DefaultEnvironmentServiceOptions{
                .provider_factories = make_provider_factories(data_folder_.path()),
                .task_image_facts = [] { return TaskImageCleanupDataByTaskId{}; },
                .should_start_image_downloads_in_background = false});
    }

    std::unique_ptr<CredentialedAgent> started_agent(Environment& environment) {
        auto agent =
            std::make_unique<CredentialedAgent>(DefaultAgentWrapperFields{.environment = environment,
                                                                          .task_id = task_id_,
                                                                          .in_testing = true,
                                                                          .source_branch = "main",
                                                                          .task_branch = "drovanel/e2e"});
        agent->start({{"E2E_SECRET", Secret("in-the-terminal")}}, [] {
            return std::optional<AnthropicCredentials>(
                AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-e2e")});
        });
        return agent;
    }

    static std::string in_environment(Environment& environment, const std::string& script,
                                      bool run_as_root = false) {
        return environment
            .run_process_to_completion({"sh", "-c", script},
                                       {.is_checked = false, .run_as_root = run_as_root})
            .stdout;
    }

    test::TempDir data_folder_;
    test::TempDir repo_;
    DrovanelSettings settings_;
    std::string prefix_;
    std::vector<std::string> images_;
    TaskID task_id_;
};

TEST_F(WrapperOnServiceEnvironment, AStartedAgentServesItsTerminalCommitsAndKeepsItsRemovalsInItsSnapshot) {
    const ProjectID project_id;
    const ChatInputUserMessage removed_chat;
    ConcurrencyGroup("task").run([&](ConcurrencyGroup& group) {
        auto service = make_service();
        service->run([&] {
            const ImageTypes image = service->ensure_image(
                LocalDevcontainerImageConfig{
                    .devcontainer_json_path =
                        (repo_.path() / "repo" / ".devcontainer" / "devcontainer.json").string()},
                project_id, {}, repo_.path() / "repo", repo_.path() / "cached");
            images_.push_back(image_id_text(image));
            const auto environment =
                service->create_environment(image, project_id, group, {.name = "task-e2e"});
            // What task set-up leaves: the agent's folders, the workspace on the task branch and its remote.
            in_environment(*environment,
                           "mkdir -p /telvo_addons/state /telvo_addons/artifacts && "
                           "chown drovanel: /telvo_addons/state /telvo_addons/artifacts",
                           true);
            in_environment(
                *environment,
                "git init -q --bare ~/remote.git && cd /code && git init -q -b main && "
                "git config user.name Tester && git config user.email tester@example.com && "
                "git remote add drovanel ~/remote.git && git config push.default current && "
                "echo base > base.txt && git add . && git commit -qm base && git checkout -qb drovanel/e2e");

            auto agent = started_agent(*environment);
            // In integration-test mode the credentials also set the agent up for testing.
            const AnthropicCredentials key = AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-e2e")};
            EXPECT_THAT(agent->initialized_for_testing, ElementsAre(key));
            EXPECT_THAT(agent->loaded, ElementsAre(key));
            const auto messages = agent->pop_messages();
            std::string url;
            for (const auto& message : messages)
                if (const auto* ready = message.get_if<ServerReadyAgentMessage>()) url = ready->url;
            ASSERT_THAT(url, StartsWith("http://")) << kinds(messages).size();
            const std::string without_token = url.substr(0, url.find('?'));
            EXPECT_EQ(http::send({.url = without_token}).status, 401);
            long status = 0;
            EXPECT_TRUE(test::wait_until(
                [&] {
                    status = http::send({.url = url}).status;
                    return status == 200;
                },
                std::chrono::seconds(30)))
                << status;
            EXPECT_EQ(
                in_environment(*environment, "cd /telvo_addons/artifacts && ls | sed 's/-.*//' | sort -u"),
                "DIFF\nUSAGE\n");

            GitCommitAndPushUserMessage commit;
            commit.commit_message = "From the agent";
            commit.is_pushing = true;
            in_environment(*environment, "echo work > /code/work.txt");
            agent->push_message(commit);
            EXPECT_THAT(warnings(agent->pop_messages()), ElementsAre());
            EXPECT_EQ(
                in_environment(*environment, "git --git-dir ~/remote.git log -1 --format=%s drovanel/e2e"),
                "From the agent\n");

            RemoveQueuedMessageUserMessage removal;
            removal.target_message_id = removed_chat.message_id;
            agent->push_message(removal);
            agent->terminate();
            const ImageTypes snapshot = environment->snapshot(UserConfig{.max_snapshot_size_bytes = 1 << 30});
            images_.push_back(image_id_text(snapshot));
            environment->close();

            // A new container from the snapshot, as a task resumed after a restart gets.
            const auto restored =
                service->create_environment(snapshot, project_id, group, {.name = "task-e2e-restored"});
            auto second = started_agent(*restored);
            second->pop_messages();
            second->push_message(removed_chat);
            EXPECT_THAT(kinds(second->pop_messages()), ElementsAre("RequestSkippedAgentMessage"));
            second->terminate();
            restored->close();
        });
    });
}

}  // namespace default_agent_wrapper_itest_detail
}  // namespace drovanel
