// The Claude Code agent over the real program in a container of the agents image, its model
// answered by the stand-in on the container's loopback: which credentials each `claude` process
// runs with (read from the process itself while its reply is held), removed requests, and the exit
// code after a failed message thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/claude_code/claude_code_agent.hpp"
#include "config/constants.hpp"
#include "interfaces/agents/agent_errors.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/user_messages.hpp"
#include "test_support/agent_container_test.hpp"
#include "test_support/agent_output.hpp"
#include "test_support/control_plane.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/messages.hpp"
#include "test_support/model_stand_in.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace drovanel {
namespace claude_code_agent_itest_detail {

using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace test::stand_in;

constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr int kManyTimes = 1000;
// Far in the future: Claude Code never tries to refresh these.
constexpr std::int64_t kOauthExpiresAtMs = 4102444800000;

const AnthropicCredentials kApiKey = AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-api-first")};
const AnthropicCredentials kBedrock = AWSBedrockApiKey{.bedrock_api_key = Secret("bedrock-key-second")};
const AnthropicCredentials kOauth = ClaudeOauthCredentials{.access_token = Secret("sk-ant-oat-third"),
                                                           .refresh_token = Secret("sk-ant-ort-third"),
                                                           .expires_at_unix_ms = kOauthExpiresAtMs,
                                                           .scopes = {"user:inference"},
                                                           .subscription_type = "max"};
const AnthropicCredentials kApiKeyAgain = AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-api-fourth")};

// The variables the credentials decide.
constexpr const char* kCredentialVariables =
    "^(ANTHROPIC_API_KEY|AWS_BEARER_TOKEN_BEDROCK|CLAUDE_CODE_USE_BEDROCK|TELVO_ANTHROPIC_AUTH_TOKEN)=";

// The request a completion answers; absent for other messages.
std::optional<AgentMessageID> completed_request(const AnyMessage& message) {
    if (const auto* success = message.get_if<RequestSuccessAgentMessage>()) return success->request_id;
    if (const auto* failure = message.get_if<RequestFailureAgentMessage>()) return failure->request_id;
    if (const auto* stopped = message.get_if<RequestStoppedAgentMessage>()) return stopped->request_id;
    if (const auto* skipped = message.get_if<RequestSkippedAgentMessage>()) return skipped->request_id;
    return std::nullopt;
}

// One line per message up to and with the completion of `request`.
std::vector<std::string> until_completion(Agent& agent, const AgentMessageID& request) {
    std::vector<AnyMessage> messages;
    const auto is_completion = [&](const AnyMessage& message) {
        return completed_request(message) == request;
    };
    const bool is_completed = test::pop_until(agent, messages, is_completion, kRunLimit);
    std::vector<std::string> described;
    for (const AnyMessage& message : messages) {
        described.push_back(test::describe(message));
        if (is_completion(message)) break;
    }
    EXPECT_TRUE(is_completed) << "no completion of " << request.str() << " after "
                              << ::testing::PrintToString(described);
    return described;
}

class AgentWithClaudeCode : public test::AgentContainerTest {
  protected:
    AgentWithClaudeCode()
        : AgentContainerTest(
              {.ports = {{"terminal", 80}}, .is_agents_image = true, .is_shared_by_suite = true}) {}
    void SetUp() override {
        AgentContainerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        container_->run_script("mkdir -p /telvo_addons/images && chown -R drovanel: /telvo_addons", true);
        commit_base("echo base > base.txt", "task");
        stand_in_.emplace(container_->container_id());
        for (const std::string& variable : test::ModelStandIn::claude_code_env()) {
            const auto equals = variable.find('=');
            secrets_[variable.substr(0, equals)] = Secret(variable.substr(equals + 1));
        }
        // Bedrock runs reach the stand-in too, under its messages route, and never look for AWS
        // credentials elsewhere.
        secrets_["ANTHROPIC_BEDROCK_BASE_URL"] =
            Secret("http://127.0.0.1:" + std::to_string(test::ModelStandIn::kPort) + "/v1/messages/bedrock");
        secrets_["CLAUDE_CODE_SKIP_BEDROCK_AUTH"] = Secret("1");
    }
    void TearDown() override {
        agent_.reset();
        stand_in_.reset();
        AgentContainerTest::TearDown();
    }
    void start_agent() {
        agent_ = std::make_unique<ClaudeCodeSDKAgent>(DefaultAgentWrapperFields{.environment = environment(),
                                                                                .task_id = TaskID(),
                                                                                .source_branch = "main",
                                                                                .task_branch = "task"},
                                                      ClaudeCodeSDKAgentConfig{});
        agent_->start(secrets_, [this] {
            ++getter_calls_;
            return credentials_;
        });
    }

    // Until a model request carries `marker`.
    void wait_for_request_with(const std::string& marker) {
        ASSERT_TRUE(test::wait_until(
            [&] {
                return std::ranges::any_of(stand_in_->requests(), [&](const Json& request) {
                    return request["body"].dump().find(marker) != std::string::npos;
                });
            },
            kRunLimit))
            << "no model request carried " << marker;
    }

    // The credential variables of the running `claude` process, sorted. Read as its own user: root in
    // the container may not read another user's process environment.
    std::string claude_credential_variables() {
        return container_->run_script(
            std::string("tr '\\0' '\\n' </proc/$(pgrep -x claude)/environ | grep -E '") +
                kCredentialVariables + "' | sort",
            false, false);
    }

    std::optional<test::ModelStandIn> stand_in_;
    std::map<std::string, Secret> secrets_;
    std::optional<AnthropicCredentials> credentials_ = kApiKey;
    std::atomic<int> getter_calls_{0};
    std::unique_ptr<ClaudeCodeSDKAgent> agent_;
};

TEST_F(AgentWithClaudeCode, EachRunTakesTheCredentialsCurrentWhenItWasPushed) {
    start_agent();
    struct Row {
        std::string name;
        AnthropicCredentials credentials;
        std::string variables;
        std::string completion;
        // What Claude Code's files (the configuration approves a key by its end) hold, and no longer hold.
        std::string in_files;
        std::string not_in_files;
    };
    // The stand-in speaks no Bedrock event stream: that run fails once its reply comes. The files are
    // written only when their text changes, and Claude Code rewrites its configuration on every run:
    // unchanged credentials must find their entries still there, and every change must land,
    // also one back to credentials written before.
    const std::vector<Row> rows{
        {"API key", kApiKey, "ANTHROPIC_API_KEY=sk-ant-api-first\n", "RequestSuccessAgentMessage",
         "sk-ant-api-first", "sk-ant-oat"},
        {"the same API key", kApiKey, "ANTHROPIC_API_KEY=sk-ant-api-first\n", "RequestSuccessAgentMessage",
         "sk-ant-api-first", "sk-ant-oat"},
        {"Bedrock", kBedrock, "AWS_BEARER_TOKEN_BEDROCK=bedrock-key-second\nCLAUDE_CODE_USE_BEDROCK=1\n",
         "RequestFailureAgentMessage", "bedrock-key-second", "sk-ant-api-first"},
        {"OAuth", kOauth, "TELVO_ANTHROPIC_AUTH_TOKEN=sk-ant-oat-third\n", "RequestSuccessAgentMessage",
         "sk-ant-oat-third", "bedrock-key-second"},
        {"another API key", kApiKeyAgain, "ANTHROPIC_API_KEY=sk-ant-api-fourth\n",
         "RequestSuccessAgentMessage", "sk-ant-api-fourth", "sk-ant-oat-third"},
        {"back to the first API key", kApiKey, "ANTHROPIC_API_KEY=sk-ant-api-first\n",
         "RequestSuccessAgentMessage", "sk-ant-api-first", "sk-ant-api-fourth"},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const std::string release = "/tmp/release-" + std::to_string(i);
        // Every model request of this run waits for the release, however many the run makes.
        Json held = reply(Json::array({text("Done.")}));
        held["hold_until"] = release;
        held["times"] = kManyTimes;
        stand_in_->script(Json::array({held}));
        credentials_ = row.credentials;
        ChatInputUserMessage chat;
        chat.text = "Run number " + std::to_string(i);
        agent_->push_message(chat);
        wait_for_request_with(*chat.text);
        EXPECT_EQ(claude_credential_variables(), row.variables);
        // The instructions' variable ends with the script that wrote their file.
        EXPECT_EQ(container_->run_script("tr '\\0' '\\n' </proc/$(pgrep -x claude)/environ | grep -c "
                                         "'^DROVANEL_USER_INSTRUCTIONS=' || true",
                                         false, false),
                  "0\n");
        const std::string files = container_->run_script("cat ~/.claude.json ~/.claude/.credentials.json");
        EXPECT_THAT(files, HasSubstr(row.in_files));
        EXPECT_THAT(files, Not(HasSubstr(row.not_in_files)));
        // A wait that the held run outlasts times out, and the run goes on.
        if (i == 0) EXPECT_THROW(agent_->wait(1.0), WaitTimeoutAgentError);
        environment().write_file(release, "");
        EXPECT_EQ(until_completion(*agent_, chat.message_id).back(), row.completion);
    }
    EXPECT_EQ(agent_->poll(), std::nullopt);
    // Waited for before it has an exit code: refused, not hung.
    EXPECT_THROW(agent_->wait(5.0), IllegalOperationError);
}

// What a turn costs in `docker exec` calls, from the environment's own count, once the first turn
// has made Claude Code's files: a new exec on a turn's path shows here first.
TEST_F(AgentWithClaudeCode, ATurnStaysWithinItsBudgetOfExecs) {
    constexpr std::uint64_t kTurnExecBudget = 7;
    Json answer = reply(Json::array({text("Done.")}));
    answer["times"] = kManyTimes;
    stand_in_->script(Json::array({answer}));
    start_agent();
    std::vector<std::uint64_t> costs;
    for (const char* prompt : {"The first turn", "The second turn"}) {
        ChatInputUserMessage chat;
        chat.text = prompt;
        const std::uint64_t before = environment().exec_count();
        agent_->push_message(chat);
        ASSERT_EQ(until_completion(*agent_, chat.message_id).back(), "RequestSuccessAgentMessage");
        costs.push_back(environment().exec_count() - before);
    }
    EXPECT_LE(costs.back(), kTurnExecBudget) << "the first turn took " << costs.front();
}

TEST_F(AgentWithClaudeCode, RemovedRequestsAreSkippedAndAFailedThreadEndsTheAgentWith6) {
    // No credentials: the start fails.
    credentials_ = std::nullopt;
    try {
        start_agent();
        ADD_FAILURE() << "started without credentials";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Anthropic credentials must be set");
    }
    credentials_ = kApiKey;
    start_agent();
    agent_->pop_messages();

    ChatInputUserMessage removed_chat;
    removed_chat.text = "Never mind";
    RemoveQueuedMessageUserMessage removal;
    removal.target_message_id = removed_chat.message_id;
    agent_->push_message(removal);
    agent_->pop_messages();
    const int calls_before = getter_calls_.load();
    agent_->push_message(removed_chat);
    EXPECT_THAT(until_completion(*agent_, removed_chat.message_id),
                ElementsAre("RequestSkippedAgentMessage"));
    EXPECT_EQ(getter_calls_.load(), calls_before);
    EXPECT_TRUE(stand_in_->requests().empty());

    // A missing attachment fails its request and ends the message thread: 6, and 6 again.
    ChatInputUserMessage attach;
    attach.text = "Look";
    attach.files = {"/nonexistent/shot.png"};
    agent_->push_message(attach);
    EXPECT_EQ(until_completion(*agent_, attach.message_id).back(), "RequestFailureAgentMessage");
    // Nothing is left to pop: what wakes the wait is the end of the agent.
    ASSERT_TRUE(agent_->wait_for_messages(kRunLimit.count()));
    EXPECT_EQ(agent_->poll(), 6);
    EXPECT_EQ(agent_->poll(), 6);
    EXPECT_EQ(agent_->wait(10.0), 6);
    EXPECT_EQ(agent_->poll(), 6);
}

// The integration-test mode: the control plane's model proxy, replaying the snapshot, is the model
// Claude Code talks to, and the control plane's telvo-cli.sh its MCP server.
class AgentInIntegrationTestMode : public test::AgentContainerTest {
  protected:
    AgentInIntegrationTestMode()
        : AgentContainerTest(
              {.ports = {{"terminal", 80}}, .with_control_plane = true, .is_agents_image = true}) {}
    void SetUp() override {
        AgentContainerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        container_->run_script(
            "mkdir -p /telvo_addons/images && chown -R drovanel: /telvo_addons && "
            "ln -s /telvo/bin/telvo-cli.sh /usr/local/bin/telvo-cli.sh",
            true);
        commit_base("echo base > base.txt", "task");
        // What points Claude Code at the stand-in, but the address: the agent sets that itself.
        for (const std::string& variable : test::ModelStandIn::claude_code_env()) {
            const auto equals = variable.find('=');
            if (variable.substr(0, equals) == "ANTHROPIC_BASE_URL") continue;
            secrets_[variable.substr(0, equals)] = Secret(variable.substr(equals + 1));
        }
        secrets_["PROXY_SEES_ME"] = Secret("value-never-recorded");
    }
    void TearDown() override {
        agent_.reset();
        AgentContainerTest::TearDown();
    }

    void start_agent(std::optional<std::string> snapshot_path) {
        agent_ = std::make_unique<ClaudeCodeSDKAgent>(DefaultAgentWrapperFields{.environment = **container_,
                                                                                .task_id = TaskID(),
                                                                                .in_testing = true,
                                                                                .source_branch = "main",
                                                                                .task_branch = "task"},
                                                      ClaudeCodeSDKAgentConfig{}, std::move(snapshot_path));
        agent_->start(secrets_, [] {
            return std::optional<AnthropicCredentials>(
                AnthropicApiKey{.anthropic_api_key = Secret("sk-ant-api-user-key")});
        });
        agent_->pop_messages();
    }

    // The names the proxy was started with, once it has written them: each on a line of its own.
    std::string proxy_variables() {
        const std::string path = std::string(test::kClaudeCodeProxyFolder) + "/variables";
        return "\n" + container_->run_script("for _ in $(seq 300); do [ -s " + path +
                                             " ] && break; sleep 0.1; done; cat " + path);
    }

    std::map<std::string, Secret> secrets_;
    std::unique_ptr<ClaudeCodeSDKAgent> agent_;
};

TEST_F(AgentInIntegrationTestMode, TheProxyReplaysTheSnapshotAndKnowsOnlyTheNamesOfItsVariables) {
    const test::TempDir host;
    const std::string snapshot = (host.path() / "task_0.llm_cache_db").string();
    const std::string replies =
        Json{{"replies", Json::array({reply(Json::array({text("From the snapshot.")}))})}}.dump();
    {
        std::ofstream file(snapshot, std::ios::binary);
        file << replies;
    }
    const test::LogCapture logs;
    start_agent(snapshot);
    EXPECT_EQ(container_->run_script("cat " + PROXY_CACHE_PATH()), replies);

    ChatInputUserMessage chat;
    chat.text = "Answer from the cache";
    agent_->push_message(chat);
    EXPECT_THAT(
        until_completion(*agent_, chat.message_id),
        ElementsAre("RequestStartedAgentMessage", MatchesRegex(std::string(test::kControlPlaneMcpLine)),
                    "block msg_stand_in_1: text From the snapshot.", "artifact USAGE",
                    "RequestSuccessAgentMessage"));
    EXPECT_THAT(
        container_->run_script("cat " + std::string(test::kClaudeCodeProxyFolder) + "/requests.jsonl"),
        HasSubstr("Answer from the cache"));

    const std::string variables = proxy_variables();
    EXPECT_THAT(variables, HasSubstr("\nPROXY_SEES_ME\n"));
    EXPECT_THAT(variables, HasSubstr("\nSNAPSHOT_PATH\n"));
    EXPECT_THAT(variables, Not(HasSubstr("ANTHROPIC_API_KEY")));
    EXPECT_THAT(variables, Not(HasSubstr("ANTHROPIC_BASE_URL")));
    EXPECT_THAT(variables, Not(HasSubstr("value-never-recorded")));
    EXPECT_EQ(
        container_->run_script("stat -c %U " + std::string(test::kClaudeCodeProxyFolder) + "/variables"),
        "drovanel\n");
    EXPECT_THAT(logs.messages(), Contains(HasSubstr("PROXY_SEES_ME")));
    EXPECT_THAT(logs.messages(), Not(Contains(HasSubstr("value-never-recorded"))));
    EXPECT_THAT(logs.messages(), Not(Contains(HasSubstr("sk-ant-api-user-key"))));

    // Without a snapshot the proxy gets the user's key to go upstream with.
    agent_.reset();
    container_->run_script(
        "kill $(pgrep -x model-proxy) && rm " + std::string(test::kClaudeCodeProxyFolder) + "/variables",
        true);
    start_agent(std::nullopt);
    const std::string upstream = proxy_variables();
    EXPECT_THAT(upstream, HasSubstr("\nANTHROPIC_API_KEY\n"));
    EXPECT_THAT(upstream, Not(HasSubstr("SNAPSHOT_PATH")));
}

}  // namespace claude_code_agent_itest_detail
}  // namespace drovanel
