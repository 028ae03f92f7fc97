// The demo agent on the real engine: a container of the test base image with a script whose
// output depends on its argument, so that one agent shows line splitting, standard error, slow and
// endless commands and the secrets it runs with.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/hello/hello_agent.hpp"
#include "core/errors/errors.hpp"
#include "core/models/json.hpp"
#include "core/processes/running_process.hpp"
#include "interfaces/chat/content_blocks.hpp"
#include "interfaces/messages/message_types.hpp"
#include "providers/docker/docker_errors.hpp"
#include "test_support/agent_output.hpp"
#include "test_support/docker_engine.hpp"
#include "test_support/docker_test_environment.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace hello_agent_itest_detail {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Prints by its argument: three padded lines beside standard-error noise, only standard error, a
// secret, a line after a pause, a line and then nothing for ten minutes; else the argument itself.
constexpr std::string_view kScript = R"(#!/bin/sh
case "$1" in
  three) printf '  first line \t\nsecond\n'; echo noise >&2; echo third ;;
  quiet) echo only-noise >&2 ;;
  secret) echo "$HELLO_SECRET" ;;
  slow*) sleep 2; echo "$1" ;;
  endless) echo started; exec sleep 600 ;;
  *) echo "$1" ;;
esac
)";
constexpr std::string_view kScriptPath = "/tmp/hello-demo";

// Pauses the container, so that it refuses new commands, until `unpause` or the end of the scope.
class PausedContainer {
  public:
    explicit PausedContainer(std::string container_id) : container_id_(std::move(container_id)) {
        run_blocking({"docker", "pause", container_id_}, {.timeout = Seconds(60.0)});
    }
    ~PausedContainer() { unpause(); }
    PausedContainer(const PausedContainer&) = delete;
    PausedContainer& operator=(const PausedContainer&) = delete;
    void unpause() {
        if (container_id_.empty()) return;
        run_blocking({"docker", "unpause", container_id_}, {.is_checked = false, .timeout = Seconds(60.0)});
        container_id_.clear();
    }

  private:
    std::string container_id_;
};

std::vector<std::string> kinds(const std::vector<AnyMessage>& messages) {
    std::vector<std::string> result;
    for (const auto& message : messages) result.emplace_back(message.object_type());
    return result;
}

const PersistentRequestCompleteAgentMessage* completion(const AnyMessage& message) {
    if (const auto* success = message.get_if<RequestSuccessAgentMessage>()) return success;
    if (const auto* failure = message.get_if<RequestFailureAgentMessage>()) return failure;
    if (const auto* stopped = message.get_if<RequestStoppedAgentMessage>()) return stopped;
    return nullptr;
}

std::string error_text(const AnyMessage& message) {
    const auto* complete = completion(message);
    return complete != nullptr && complete->error ? json::dump_value(*complete->error, {}).dump() : "";
}

// The texts of the response blocks.
std::vector<std::string> texts(const std::vector<AnyMessage>& messages) {
    std::vector<std::string> result;
    for (const auto& message : messages) {
        if (const auto* response = message.get_if<ResponseBlockAgentMessage>()) {
            for (const auto& block : response->content)
                if (const auto* text = std::get_if<TextBlock>(&block)) result.push_back(text->text);
        }
    }
    return result;
}

class HelloOnEngine : public test::DockerEngineTest {
  protected:
    void SetUp() override {
        test::DockerEngineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        container_ = std::make_unique<test::TestDockerEnvironment>();
        environment().write_file(std::string(kScriptPath), kScript);
        in_container("chmod 755 " + std::string(kScriptPath));
    }
    DockerEnvironment& environment() { return **container_; }

    std::unique_ptr<HelloAgent> started_agent(HelloAgentConfig config = {}) {
        auto agent = std::make_unique<HelloAgent>(
            DefaultAgentWrapperFields{.environment = environment(), .task_id = TaskID()}, std::move(config));
        agent->start({{"HELLO_SECRET", Secret("kept-out-of-the-command-line")}},
                     [] { return std::optional<AnthropicCredentials>(); });
        return agent;
    }

    std::unique_ptr<HelloAgent> started_script_agent() {
        HelloAgentConfig config;
        config.command = std::string(kScriptPath);
        return started_agent(config);
    }

    // What the agent queued until the completion of `request_id` (at most 30 s).
    static std::vector<AnyMessage> until_completion(HelloAgent& agent, const AgentMessageID& request_id) {
        std::vector<AnyMessage> messages;
        const bool is_complete = test::pop_until(
            agent, messages,
            [&](const AnyMessage& message) {
                const auto* complete = completion(message);
                return complete != nullptr && complete->request_id == request_id;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(is_complete) << testing::PrintToString(kinds(messages));
        return messages;
    }

    std::string in_container(const std::string& script) {
        return environment()
            .run_process_to_completion({"sh", "-c", script}, {.is_checked = false, .run_as_root = true})
            .stdout;
    }

    std::unique_ptr<test::TestDockerEnvironment> container_;
};

TEST_F(HelloOnEngine, AnswersEachChatLineByLineWithOneArtifactPerLineAndIgnoresWhatIsNotChat) {
    auto agent = started_agent();
    EXPECT_TRUE(agent->pop_messages().empty());

    ChatInputUserMessage hello;
    hello.text = "hello world";
    agent->push_message(hello);
    auto messages = until_completion(*agent, hello.message_id);
    ASSERT_THAT(kinds(messages), ElementsAre("RequestStartedAgentMessage", "ResponseBlockAgentMessage",
                                             "UpdatedArtifactAgentMessage", "RequestSuccessAgentMessage"));
    EXPECT_EQ(messages[0].get_if<RequestStartedAgentMessage>()->request_id, hello.message_id);
    const auto& response = *messages[1].get_if<ResponseBlockAgentMessage>();
    EXPECT_EQ(response.role, ConversationRole::ASSISTANT);
    EXPECT_THAT(texts(messages), ElementsAre("hello world"));
    const std::string id = response.assistant_message_id.str();
    EXPECT_THAT(id, MatchesRegex("[0-9a-f]{32}"));
    const auto& artifact = messages[2].get_if<UpdatedArtifactAgentMessage>()->artifact;
    EXPECT_EQ(artifact.name, "hello_output_" + id + ".txt");
    EXPECT_EQ(artifact.url, "file:///tmp/artifacts/hello_output_" + id + ".txt");
    EXPECT_EQ(in_container("cat /tmp/artifacts/hello_output_" + id + ".txt; ls /tmp/artifacts | wc -l"),
              "hello world1\n");

    // One argument, as typed: no shell sees it.
    ChatInputUserMessage literal;
    literal.text = R"(Say "hi" and 'bye' $(touch /tmp/injected) `touch /tmp/injected`; ls > /tmp/injected)";
    agent->push_message(literal);
    EXPECT_THAT(texts(until_completion(*agent, literal.message_id)), ElementsAre(*literal.text));
    EXPECT_EQ(in_container("ls /tmp/injected 2>/dev/null | wc -l"), "0\n");

    // What the run loop hands every agent: no request fails but those the demo agent cannot answer.
    SetProjectConfigurationDataUserMessage project_configuration;
    project_configuration.gitlab_token = Secret("glpat-unused");
    GitCommitAndPushUserMessage commit;
    commit.commit_message = "nothing to commit";
    RemoveQueuedMessageUserMessage removal;
    removal.target_message_id = hello.message_id;
    CommandInputUserMessage command;
    command.text = "ls";
    struct Case {
        std::string name;
        AnyMessage message;
        bool is_refused;
    };
    const std::vector<Case> cases{
        {"user configuration", SetUserConfigurationDataUserMessage{}, false},
        {"project configuration", project_configuration, false},
        {"interrupt", InterruptProcessUserMessage{}, false},
        {"pull", GitPullUserMessage{}, false},
        {"commit", commit, false},
        {"removal", removal, false},
        {"feedback", MessageFeedbackUserMessage{}, false},
        {"command", command, true},
        {"compaction", CompactTaskUserMessage{}, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        agent->push_message(row.message);
        messages = agent->pop_messages();
        if (!row.is_refused) {
            EXPECT_THAT(kinds(messages), ElementsAre());
            continue;
        }
        ASSERT_THAT(kinds(messages), ElementsAre("RequestStartedAgentMessage", "RequestFailureAgentMessage"));
        EXPECT_EQ(messages[1].get_if<RequestFailureAgentMessage>()->request_id,
                  row.message.base().message_id);
        EXPECT_THAT(error_text(messages[1]), HasSubstr("The demo agent handles only chat messages"));
    }
    EXPECT_EQ(agent->poll(), std::nullopt);
    EXPECT_EQ(in_container("ls /telvo_addons/state/gitlab_token 2>/dev/null | wc -l"), "0\n");
    agent->terminate();
    EXPECT_EQ(agent->wait(1.0), 0);

    // Chats sent at once are answered in order, the slow first one included; every line is trimmed
    // and has its own artifact, standard error is dropped and the command gets the secrets.
    auto script = started_script_agent();
    std::vector<ChatInputUserMessage> chats(4);
    const std::vector<std::string> arguments{"slow one", "three", "quiet", "secret"};
    for (std::size_t i = 0; i < chats.size(); ++i) {
        chats[i].text = arguments[i];
        script->push_message(chats[i]);
    }
    messages = until_completion(*script, chats.back().message_id);
    ASSERT_THAT(
        kinds(messages),
        ElementsAre("RequestStartedAgentMessage", "ResponseBlockAgentMessage", "UpdatedArtifactAgentMessage",
                    "RequestSuccessAgentMessage", "RequestStartedAgentMessage", "ResponseBlockAgentMessage",
                    "UpdatedArtifactAgentMessage", "ResponseBlockAgentMessage", "UpdatedArtifactAgentMessage",
                    "ResponseBlockAgentMessage", "UpdatedArtifactAgentMessage", "RequestSuccessAgentMessage",
                    "RequestStartedAgentMessage", "RequestSuccessAgentMessage", "RequestStartedAgentMessage",
                    "ResponseBlockAgentMessage", "UpdatedArtifactAgentMessage",
                    "RequestSuccessAgentMessage"));
    EXPECT_THAT(texts(messages),
                ElementsAre("slow one", "first line", "second", "third", "kept-out-of-the-command-line"));
    std::vector<AgentMessageID> request_ids;
    std::vector<std::string> assistant_ids;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (const auto* started = messages[i].get_if<RequestStartedAgentMessage>())
            request_ids.push_back(started->request_id);
        if (const auto* response = messages[i].get_if<ResponseBlockAgentMessage>()) {
            assistant_ids.push_back(response->assistant_message_id.str());
            // Each block is followed by the artifact of its own line.
            EXPECT_EQ(messages[i + 1].get_if<UpdatedArtifactAgentMessage>()->artifact.name,
                      "hello_output_" + assistant_ids.back() + ".txt");
        }
    }
    EXPECT_THAT(request_ids, ElementsAre(chats[0].message_id, chats[1].message_id, chats[2].message_id,
                                         chats[3].message_id));
    EXPECT_EQ(std::set<std::string>(assistant_ids.begin(), assistant_ids.end()).size(), 5u);
    std::string files_script = "cd /tmp/artifacts && for id in";
    for (const auto& id : assistant_ids) files_script += " " + id;
    EXPECT_EQ(in_container(files_script + "; do cat hello_output_$id.txt; echo; done"),
              "slow one\nfirst line\nsecond\nthird\nkept-out-of-the-command-line\n");
    script->terminate();
}

TEST_F(HelloOnEngine,
       StopWaitsForTheCommandTerminateEndsItACommandThatCannotStartCrashesTheAgentAndTheGroupEndsIt) {
    // Waiting without a stop first: the worker is still there.
    auto stopped = started_script_agent();
    const auto before_wait = std::chrono::steady_clock::now();
    EXPECT_THROW(stopped->wait(0.2), UncleanTerminationAgentError);
    EXPECT_LT(std::chrono::steady_clock::now() - before_wait, std::chrono::seconds(5));

    // A stop lets the command in progress finish, then the agent ends with 5.
    ChatInputUserMessage slow;
    slow.text = "slow to stop";
    stopped->push_message(slow);
    ASSERT_TRUE(test::wait_until([&] { return !in_container("pgrep -fx 'sleep 2'").empty(); }));
    const StopAgentUserMessage stop;
    stopped->push_message(stop);
    auto messages = until_completion(*stopped, stop.message_id);
    EXPECT_THAT(kinds(messages), ElementsAre("RequestStartedAgentMessage", "RequestStartedAgentMessage",
                                             "ResponseBlockAgentMessage", "UpdatedArtifactAgentMessage",
                                             "RequestSuccessAgentMessage", "RequestSuccessAgentMessage"));
    EXPECT_THAT(texts(messages), ElementsAre("slow to stop"));
    EXPECT_EQ(completion(messages[4])->request_id, slow.message_id);
    EXPECT_EQ(completion(messages[5])->request_id, stop.message_id);
    EXPECT_EQ(stopped->poll(), AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT);
    // A chat after the stop is never run.
    ChatInputUserMessage late;
    late.text = "too late";
    stopped->push_message(late);
    stopped->terminate();
    EXPECT_EQ(stopped->wait(1.0), AGENT_EXIT_CODE_CLEAN_SHUTDOWN_ON_INTERRUPT);
    EXPECT_THAT(texts(stopped->pop_messages()), ElementsAre());

    // Terminate ends a command that would run for ten minutes within the kill budget.
    auto terminated = started_script_agent();
    ChatInputUserMessage endless;
    endless.text = "endless";
    terminated->push_message(endless);
    // Its line is answered, artifact included, before the long sleep.
    std::vector<AnyMessage> answered;
    ASSERT_TRUE(test::pop_until(*terminated, answered, [](const AnyMessage& message) {
        return message.holds<UpdatedArtifactAgentMessage>();
    }));
    const auto before_terminate = std::chrono::steady_clock::now();
    terminated->terminate(kDefaultAgentForceKillSeconds);
    // The budget is the wait before the kill; the container's exec still has to end after it, which
    // a loaded machine has seen take a quarter of a second more. An unended command takes ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - before_terminate,
              Seconds(kDefaultAgentForceKillSeconds + 10.0));
    EXPECT_EQ(in_container("pgrep -fx 'sleep 600' | wc -l"), "0\n");
    messages = terminated->pop_messages();
    ASSERT_THAT(kinds(messages), ElementsAre("RequestStoppedAgentMessage"));
    EXPECT_EQ(completion(messages[0])->request_id, endless.message_id);
    EXPECT_EQ(terminated->poll(), AGENT_EXIT_CODE_FROM_SIGTERM);
    EXPECT_EQ(terminated->wait(1.0), AGENT_EXIT_CODE_FROM_SIGTERM);

    // A command that cannot start (the container is paused) fails its request and crashes the agent.
    auto crashed = started_script_agent();
    PausedContainer paused(container_->container_id());
    ChatInputUserMessage refused;
    refused.text = "never runs";
    crashed->push_message(refused);
    messages = until_completion(*crashed, refused.message_id);
    ASSERT_THAT(kinds(messages), ElementsAre("RequestStartedAgentMessage", "RequestFailureAgentMessage"));
    EXPECT_THAT(error_text(messages[1]), HasSubstr("paused"));
    // The failed worker ends the agent: that wakes the wait.
    ASSERT_TRUE(crashed->wait_for_messages(30.0));
    EXPECT_EQ(crashed->poll(), AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION);
    paused.unpause();
    try {
        crashed->wait(1.0);
        ADD_FAILURE() << "wait did not raise";
    } catch (const AgentCrashed& error) {
        EXPECT_EQ(error.text(), "Agent crashed");
        EXPECT_EQ(error.exit_code(), std::nullopt);
        EXPECT_EQ(error.metadata(), std::nullopt);
        EXPECT_NE(exception_cast<ContainerPausedError>(error.cause()), nullptr);
    }
    EXPECT_EQ(crashed->poll(), AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION);

    // The worker also ends with the environment's group, without a stop.
    auto orphaned = started_script_agent();
    container_->group().shutdown();
    EXPECT_EQ(orphaned->wait(5.0), 0);
}

}  // namespace hello_agent_itest_detail
}  // namespace drovanel
