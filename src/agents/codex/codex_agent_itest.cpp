// The Codex agent started in a container of the agents image, the real program answered by the model
// stand-in: its settings with no key on the host, a removed chat that never reaches Codex, a
// session id in the state file that tries to be a command, a failed request that sets the exit
// code, and the exit code a wait needs.

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/codex/codex_agent.hpp"
#include "agents/common/state_files.hpp"
#include "core/errors/errors.hpp"
#include "interfaces/messages/agent_messages.hpp"
#include "interfaces/messages/user_messages.hpp"
#include "test_support/agent_container_test.hpp"
#include "test_support/agent_output.hpp"
#include "test_support/codex_replies.hpp"
#include "test_support/messages.hpp"
#include "test_support/model_stand_in.hpp"

namespace drovanel {
namespace codex_agent_itest_detail {

using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kRunLimit = std::chrono::seconds(90);

// The host's OPENAI_API_KEY unset for the test's life, and restored after.
class NoHostKey {
  public:
    NoHostKey() {
        if (const char* value = std::getenv("OPENAI_API_KEY")) previous_ = value;
        unsetenv("OPENAI_API_KEY");
    }
    ~NoHostKey() {
        if (previous_) setenv("OPENAI_API_KEY", previous_->c_str(), 1);
    }
    NoHostKey(const NoHostKey&) = delete;
    NoHostKey& operator=(const NoHostKey&) = delete;

  private:
    std::optional<std::string> previous_;
};

class CodexAgentInContainer : public test::AgentContainerTest {
  protected:
    CodexAgentInContainer()
        : AgentContainerTest(
              {.ports = {{"terminal", 80}}, .is_agents_image = true, .is_shared_by_suite = true}) {}
    void SetUp() override {
        AgentContainerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        commit_base("echo base > base.txt", "task");
        stand_in_.emplace(container_->container_id());
        agent_ = make_agent();
    }
    std::unique_ptr<CodexAgent> make_agent() {
        return std::make_unique<CodexAgent>(DefaultAgentWrapperFields{.environment = environment(),
                                                                      .task_id = task_id_,
                                                                      .system_prompt = "Answer briefly.",
                                                                      .source_branch = "main",
                                                                      .task_branch = "task"},
                                            CodexAgentConfig{});
    }
    void start_agent() {
        const NoHostKey no_key;
        agent_->start({{"OPENAI_API_KEY", Secret("sk-stand-in")}},
                      [] { return std::optional<AnthropicCredentials>(); });
    }
    void TearDown() override {
        if (agent_) agent_->terminate(5.0);
        agent_.reset();
        stand_in_.reset();
        AgentContainerTest::TearDown();
    }
    std::string in_container(const std::string& script) {
        return environment().run_process_to_completion({"bash", "-c", script}, {.cwd = "/code"}).stdout;
    }

    static AnyMessage chat(const std::string& text) {
        ChatInputUserMessage request;
        request.text = text;
        return request;
    }

    // One line per message up to and with the completion of `request`.
    std::vector<std::string> until_completion(const AnyMessage& request) {
        const auto is_completion = [&](const AnyMessage& next) {
            const auto* success = next.get_if<RequestSuccessAgentMessage>();
            const auto* failure = next.get_if<RequestFailureAgentMessage>();
            const AgentMessageID* id = success != nullptr   ? &success->request_id
                                       : failure != nullptr ? &failure->request_id
                                                            : nullptr;
            return id != nullptr && *id == request.base().message_id;
        };
        std::vector<AnyMessage> messages;
        const bool is_completed = test::pop_until(*agent_, messages, is_completion, kRunLimit);
        std::vector<std::string> described;
        for (const AnyMessage& next : messages) {
            if (next.holds<StreamingStderrAgentMessage>()) continue;
            described.push_back(test::describe(next));
            if (is_completion(next)) break;
        }
        EXPECT_TRUE(is_completed) << "no completion of " << request.base().message_id.str() << " after "
                                  << ::testing::PrintToString(described);
        if (!is_completed) described.emplace_back("no completion");
        return described;
    }

    std::optional<test::ModelStandIn> stand_in_;
    TaskID task_id_;
    std::unique_ptr<CodexAgent> agent_;
};

TEST_F(CodexAgentInContainer, RoutesRequestsToCodexKeepsOutHostileSessionIdsAndReportsItsExitCode) {
    start_agent();
    // Nothing has recorded an exit code yet.
    EXPECT_THROW(agent_->wait(2.0), IllegalOperationError);
    EXPECT_EQ(in_container("cat ~/.codex/auth.json; echo; stat -c %a ~/.codex/auth.json"),
              "{\"OPENAI_API_KEY\":null}\n600\n");
    // Codex reads the key from its provider's variable, which the secrets carry.
    stand_in_->configure_codex("/home/drovanel/.codex/config.toml", "drovanel");
    stand_in_->script(Json::array({test::codex::message_reply("Fresh start.")}));
    EXPECT_EQ(agent_->poll(), std::nullopt);
    (void)agent_->pop_messages();

    // A chat removed from the queue before it ran: only its skip, and Codex never starts.
    const AnyMessage removed = chat("Never run");
    RemoveQueuedMessageUserMessage removal;
    removal.target_message_id = removed.base().message_id;
    agent_->push_message(removal);
    agent_->push_message(removed);
    std::vector<std::string> kinds;
    for (const AnyMessage& next : agent_->pop_messages()) kinds.push_back(test::describe(next));
    EXPECT_THAT(kinds, ElementsAre("RequestStartedAgentMessage", "RemoveQueuedMessageAgentMessage",
                                   "RequestSuccessAgentMessage", "RequestSkippedAgentMessage"));
    EXPECT_EQ(in_container("ls /telvo_addons/state | grep -c user_instructions || true"), "0\n");
    EXPECT_TRUE(stand_in_->requests().empty());

    // A session id that tries to be a command is not resumed: the run starts a new session.
    environment().write_file(environment().get_state_path() + "/session_id", "x'; touch /tmp/pwned; '");
    const AnyMessage first = chat("Say hi");
    agent_->push_message(first);
    const std::vector<std::string> first_run = until_completion(first);
    EXPECT_THAT(first_run, Contains(HasSubstr("text Fresh start.")));
    EXPECT_EQ(first_run.back(), "RequestSuccessAgentMessage");
    EXPECT_EQ(in_container("ls /tmp/pwned 2>&1 || true"),
              "ls: cannot access '/tmp/pwned': No such file or directory\n");
    EXPECT_THAT(get_state_file_contents(environment(), "session_id").value_or(""),
                ::testing::MatchesRegex("[0-9a-f-]+"));
    EXPECT_EQ(stand_in_->requests().size(), 1U);
    // The same id makes a compaction fail without starting anything. The agent keeps the ids it
    // wrote in memory: the file is read by an agent that has not read it yet, as after a restart.
    environment().write_file(environment().get_state_path() + "/session_id", "x'; touch /tmp/pwned; '");
    agent_->terminate(5.0);
    agent_ = make_agent();
    start_agent();
    (void)agent_->pop_messages();
    const AnyMessage compact = CompactTaskUserMessage{};
    agent_->push_message(compact);
    EXPECT_EQ(until_completion(compact).back(), "RequestFailureAgentMessage");
    EXPECT_EQ(in_container("ls /tmp/pwned 2>&1 >/dev/null | wc -l; tmux ls 2>/dev/null; true"), "1\n");
    // The failed run ends its thread, and with it the agent: that wakes the wait.
    ASSERT_TRUE(agent_->wait_for_messages(kRunLimit.count()));
    EXPECT_EQ(agent_->poll(), std::optional<int>(AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION));

    // Waiting needs an exit code: a run that failed above recorded one.
    EXPECT_EQ(agent_->wait(10.0), AGENT_EXIT_CODE_SHUTDOWN_DUE_TO_EXCEPTION);
}

// What a turn costs in `docker exec` calls, from the environment's own count, once the first turn
// has read the agent's state files: a new exec on a turn's path shows here first.
TEST_F(CodexAgentInContainer, ATurnStaysWithinItsBudgetOfExecs) {
    constexpr std::uint64_t kTurnExecBudget = 5;
    start_agent();
    stand_in_->configure_codex("/home/drovanel/.codex/config.toml", "drovanel");
    Json answer = test::codex::message_reply("Done.");
    answer["times"] = 1000;
    stand_in_->script(Json::array({answer}));
    (void)agent_->pop_messages();
    std::vector<std::uint64_t> costs;
    for (const char* prompt : {"The first turn", "The second turn"}) {
        const AnyMessage request = chat(prompt);
        const std::uint64_t before = environment().exec_count();
        agent_->push_message(request);
        ASSERT_EQ(until_completion(request).back(), "RequestSuccessAgentMessage");
        costs.push_back(environment().exec_count() - before);
    }
    EXPECT_LE(costs.back(), kTurnExecBudget) << "the first turn took " << costs.front();
}

}  // namespace codex_agent_itest_detail
}  // namespace drovanel
